// Network notice texts (a title and a body per code and language) and the routing status texts.
const row = (title, body) => ({ title, body });
export const networkTable = {
  en: {
    N1: row('No network.', 'Check your Wi-Fi or cable and try again.'),
    N2: row('This network has no internet access.', 'It may need a sign-in page, or the network blocks traffic.'),
    N3: row('The service cannot be reached right now.', 'We will keep trying. You can also retry.'),
    N4: row('The network is slow.', 'Requests are timing out. Please try again.'),
    T1: row('Check the system time.', 'Your clock is wrong, so secure connections fail.'),
    S2: row('The service is busy.', 'Please try again in a moment.'),
    V2: row('The network changed.', 'The connection is paused until the network is usable.'),
    A1: row('Something went wrong.', 'Please try again or contact support.'),
  },
  'zh-Hans': {
    N1: row('网络未连接。', '请检查 Wi-Fi 或网线后重试。'),
    N2: row('当前网络无法上网。', '可能需要登录认证页面，或网络拦截了流量。'),
    N3: row('暂时连不上服务。', '我们会继续尝试，您也可以重试。'),
    N4: row('网络较慢。', '请求超时，请重试。'),
    T1: row('请检查系统时间。', '系统时间不正确，安全连接无法建立。'),
    S2: row('服务暂时繁忙。', '请稍后再试。'),
    V2: row('网络已断开。', '网络可用前连接将暂停。'),
    A1: row('出了点问题。', '请重试或联系客服。'),
  },
  ar: {
    N1: row('لا توجد شبكة.', 'تحقق من Wi-Fi أو الكابل وحاول مرة أخرى.'),
    N2: row('هذه الشبكة بلا اتصال بالإنترنت.', 'قد تحتاج إلى صفحة تسجيل دخول، أو أن الشبكة تحظر الحركة.'),
    N3: row('تعذّر الوصول إلى الخدمة الآن.', 'سنواصل المحاولة. يمكنك أيضًا إعادة المحاولة.'),
    N4: row('الشبكة بطيئة.', 'انتهت مهلة الطلبات. يُرجى المحاولة مرة أخرى.'),
    T1: row('تحقق من وقت النظام.', 'ساعتك غير صحيحة، لذا تفشل الاتصالات الآمنة.'),
    S2: row('الخدمة مشغولة.', 'يُرجى المحاولة بعد لحظات.'),
    V2: row('تغيّرت الشبكة.', 'الاتصال متوقف مؤقتًا حتى تصبح الشبكة صالحة.'),
    A1: row('حدث خطأ ما.', 'يُرجى المحاولة مرة أخرى أو التواصل مع الدعم.'),
  },
  fa: {
    N1: row('شبکه‌ای وجود ندارد.', 'وای‌فای یا کابل را بررسی کنید و دوباره تلاش کنید.'),
    N2: row('این شبکه به اینترنت دسترسی ندارد.', 'شاید به صفحه ورود نیاز باشد، یا شبکه ترافیک را مسدود می‌کند.'),
    N3: row('اکنون نمی‌توان به سرویس دسترسی داشت.', 'ما به تلاش ادامه می‌دهیم. شما هم می‌توانید دوباره تلاش کنید.'),
    N4: row('شبکه کند است.', 'زمان درخواست‌ها به پایان می‌رسد. لطفاً دوباره تلاش کنید.'),
    T1: row('زمان سیستم را بررسی کنید.', 'ساعت شما نادرست است، بنابراین اتصال‌های امن برقرار نمی‌شوند.'),
    S2: row('سرویس مشغول است.', 'لطفاً لحظاتی دیگر تلاش کنید.'),
    V2: row('شبکه تغییر کرد.', 'اتصال تا قابل استفاده شدن شبکه متوقف است.'),
    A1: row('مشکلی پیش آمد.', 'لطفاً دوباره تلاش کنید یا با پشتیبانی تماس بگیرید.'),
  },
  tr: {
    N1: row('Ağ yok.', 'Wi-Fi\'nizi veya kablonuzu kontrol edip tekrar deneyin.'),
    N2: row('Bu ağın internet erişimi yok.', 'Bir oturum açma sayfası gerekebilir veya ağ trafiği engelliyor.'),
    N3: row('Hizmete şu anda ulaşılamıyor.', 'Denemeye devam edeceğiz. Siz de tekrar deneyebilirsiniz.'),
    N4: row('Ağ yavaş.', 'İstekler zaman aşımına uğruyor. Lütfen tekrar deneyin.'),
    T1: row('Sistem saatini kontrol edin.', 'Saatiniz yanlış olduğu için güvenli bağlantılar kurulamıyor.'),
    S2: row('Hizmet yoğun.', 'Lütfen birazdan tekrar deneyin.'),
    V2: row('Ağ değişti.', 'Ağ kullanılabilir olana kadar bağlantı duraklatıldı.'),
    A1: row('Bir sorun oluştu.', 'Lütfen tekrar deneyin veya destekle iletişime geçin.'),
  },
};

// Status words of a routing choice.
export const routingStatusTable = {
  en: { pending: 'Applying…', failed: 'Could not apply', actual: 'Applied', unknown: 'Not known yet', disabled: 'Routing is turned off', fallback: 'Using the global mode for now', recommended: 'Recommended' },
  'zh-Hans': { pending: '正在应用…', failed: '应用失败', actual: '已应用', unknown: '暂未知', disabled: '分流已关闭', fallback: '暂时使用全局模式', recommended: '推荐' },
  ar: { pending: 'جارٍ التطبيق…', failed: 'تعذّر التطبيق', actual: 'مطبّق', unknown: 'غير معروف بعد', disabled: 'التوجيه متوقف', fallback: 'استخدام الوضع الشامل حاليًا', recommended: 'موصى به' },
  fa: { pending: 'در حال اعمال…', failed: 'اعمال نشد', actual: 'اعمال شد', unknown: 'هنوز نامشخص', disabled: 'مسیریابی خاموش است', fallback: 'فعلاً حالت سراسری', recommended: 'پیشنهادی' },
  tr: { pending: 'Uygulanıyor…', failed: 'Uygulanamadı', actual: 'Uygulandı', unknown: 'Henüz bilinmiyor', disabled: 'Yönlendirme kapalı', fallback: 'Şimdilik genel mod kullanılıyor', recommended: 'Önerilen' },
};

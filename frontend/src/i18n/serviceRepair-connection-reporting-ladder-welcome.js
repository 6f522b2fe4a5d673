// Flow tables: service repair, connection, reporting, ladder, recovery ladder, welcome.
// Columns: key, en, zh-Hans, ar, fa, tr.
export const serviceRepair = [
  ['serviceRepair.title', 'The background service is not running.', '后台服务未运行。', 'خدمة الخلفية لا تعمل.', 'سرویس پس‌زمینه در حال اجرا نیست.', 'Arka plan hizmeti çalışmıyor.'],
  ['serviceRepair.body', 'Koravi VPN needs its background service to connect. Repair it now?', 'Koravi VPN 需要后台服务才能连接。现在修复吗？', 'يحتاج Koravi VPN إلى خدمة الخلفية للاتصال. هل تريد إصلاحها الآن؟', 'Koravi VPN برای اتصال به سرویس پس‌زمینه نیاز دارد. اکنون تعمیر شود؟', 'Koravi VPN bağlanmak için arka plan hizmetine ihtiyaç duyar. Şimdi onarılsın mı?'],
  ['serviceRepair.repair', 'Repair', '修复', 'إصلاح', 'تعمیر', 'Onar'],
  ['serviceRepair.exportLogs', 'Export logs', '导出日志', 'تصدير السجلات', 'خروجی گرفتن از گزارش‌ها', 'Günlükleri dışa aktar'],
];

export const connection = [
  ['connection.blockedLine', 'This line seems blocked.', '该线路似乎被阻断。', 'يبدو أن هذا الخط محظور.', 'به نظر می‌رسد این خط مسدود است.', 'Bu hat engellenmiş görünüyor.'],
  ['connection.blockedSwitch', 'Switch line', '切换线路', 'تبديل الخط', 'تغییر خط', 'Hattı değiştir'],
  ['connection.blockedSwitchNote', 'Your traffic stays blocked until the new line is up.', '新线路建立前，流量保持阻断。', 'تبقى حركتك محظورة حتى يعمل الخط الجديد.', 'تا برقراری خط جدید، ترافیک شما مسدود می‌ماند.', 'Yeni hat kurulana kadar trafiğiniz engelli kalır.'],
  ['connection.connecting', 'Connecting…', '正在连接…', 'جارٍ الاتصال…', 'در حال اتصال…', 'Bağlanıyor…'],
  ['connection.disconnectRetry', 'Disconnecting did not finish. Press again to retry.', '断开未完成，请再次点击重试。', 'لم يكتمل قطع الاتصال. اضغط مجددًا لإعادة المحاولة.', 'قطع اتصال کامل نشد. برای تلاش دوباره، دوباره بزنید.', 'Bağlantı kesme tamamlanmadı. Tekrar denemek için yeniden basın.'],
  ['connection.disconnectVPN', 'Disconnect VPN', '断开 VPN', 'قطع VPN', 'قطع VPN', 'VPN bağlantısını kes'],
  ['connection.disconnecting', 'Disconnecting…', '正在断开…', 'جارٍ قطع الاتصال…', 'در حال قطع اتصال…', 'Bağlantı kesiliyor…'],
  ['connection.disconnectingDetail', 'Closing the tunnel and restoring your network', '正在关闭隧道并恢复网络', 'جارٍ إغلاق النفق واستعادة شبكتك', 'در حال بستن تونل و بازگرداندن شبکه', 'Tünel kapatılıyor ve ağınız geri yükleniyor'],
  ['connection.failed', 'Connection failed', '连接失败', 'فشل الاتصال', 'اتصال ناموفق بود', 'Bağlantı başarısız'],
  ['connection.killSwitchBlocking', 'Kill switch is blocking the internet', '断网保护正在阻止网络', 'مفتاح الإيقاف يحظر الإنترنت', 'کلید قطع اضطراری اینترنت را مسدود کرده است', 'Acil kesme interneti engelliyor'],
  ['connection.protected', 'Protected', '已保护', 'محمي', 'محافظت شده', 'Korunuyor'],
  ['connection.reconnect', 'Reconnect', '重新连接', 'إعادة الاتصال', 'اتصال مجدد', 'Yeniden bağlan'],
  ['connection.recoverNetwork', 'Recover network access', '恢复网络访问', 'استعادة الوصول إلى الشبكة', 'بازیابی دسترسی شبکه', 'Ağ erişimini kurtar'],
  ['connection.recovering', 'Recovering the connection…', '正在恢复连接…', 'جارٍ استعادة الاتصال…', 'در حال بازیابی اتصال…', 'Bağlantı kurtarılıyor…'],
  ['connection.recoveryFailed', 'The connection could not be recovered.', '无法恢复连接。', 'تعذّرت استعادة الاتصال.', 'بازیابی اتصال ممکن نشد.', 'Bağlantı kurtarılamadı.'],
  ['connection.restoreInternet', 'Restore internet', '恢复网络', 'استعادة الإنترنت', 'بازگرداندن اینترنت', 'İnterneti geri getir'],
  ['connection.stabilityHint', 'Unstable? Try Pro lines', '不稳定？试试 Pro 线路', 'غير مستقر؟ جرّب خطوط Pro', 'ناپایدار است؟ خطوط Pro را امتحان کنید', 'Kararsız mı? Pro hatlarını deneyin'],
  ['connection.unprotected', 'Not protected', '未保护', 'غير محمي', 'محافظت نشده', 'Korunmuyor'],
];

export const reporting = [
  ['reporting.title', 'Anonymous reports', '匿名报告', 'التقارير المجهولة', 'گزارش‌های ناشناس', 'Anonim raporlar'],
  ['reporting.usageAnalytics', 'Usage analytics', '使用情况分析', 'تحليلات الاستخدام', 'تحلیل استفاده', 'Kullanım analizi'],
  ['reporting.usageAnalyticsBody', 'Anonymous events that help us improve the app.', '帮助我们改进应用的匿名事件。', 'أحداث مجهولة تساعدنا على تحسين التطبيق.', 'رویدادهای ناشناس که به بهبود برنامه کمک می‌کنند.', 'Uygulamayı geliştirmemize yardım eden anonim olaylar.'],
  ['reporting.crashReports', 'Crash reports', '崩溃报告', 'تقارير الأعطال', 'گزارش‌های خرابی', 'Çökme raporları'],
  ['reporting.crashReportsBody', 'Technical details when the app fails.', '应用出错时的技术细节。', 'تفاصيل تقنية عند فشل التطبيق.', 'جزئیات فنی هنگام خرابی برنامه.', 'Uygulama çöktüğünde teknik ayrıntılar.'],
  ['reporting.excluded', 'Never included: the sites you visit, your traffic or your IP address.', '绝不包含：您访问的网站、您的流量或 IP 地址。', 'لا يُضمَّن أبدًا: المواقع التي تزورها أو حركتك أو عنوان IP الخاص بك.', 'هرگز شامل نمی‌شود: سایت‌های بازدیدشده، ترافیک یا IP شما.', 'Asla dahil edilmez: ziyaret ettiğiniz siteler, trafiğiniz veya IP adresiniz.'],
  ['reporting.processors', 'Reports go through our own relays to our processors.', '报告经由我们自己的中继发送给处理方。', 'تمر التقارير عبر خوادمنا الوسيطة إلى جهات المعالجة.', 'گزارش‌ها از طریق رله‌های ما به پردازشگرها می‌رسند.', 'Raporlar kendi aktarıcılarımız üzerinden işleyicilere gider.'],
  ['reporting.controls', 'You can change these choices at any time in Account.', '您可随时在账户中更改这些选项。', 'يمكنك تغيير هذه الخيارات في أي وقت من الحساب.', 'می‌توانید این گزینه‌ها را هر زمان در حساب تغییر دهید.', 'Bu seçimleri istediğiniz zaman Hesap bölümünden değiştirebilirsiniz.'],
  ['reporting.continue', 'Continue', '继续', 'متابعة', 'ادامه', 'Devam'],
  ['reporting.saveFailed', 'Your choice could not be saved.', '无法保存您的选择。', 'تعذّر حفظ اختيارك.', 'ذخیره انتخاب شما ممکن نشد.', 'Seçiminiz kaydedilemedi.'],
  ['reporting.privacyPage', 'Privacy policy', '隐私政策', 'سياسة الخصوصية', 'سیاست حریم خصوصی', 'Gizlilik politikası'],
];

export const ladder = [
  ['ladder.failedFree', 'No free server is reachable right now.', '当前没有可用的免费服务器。', 'لا يوجد خادم مجاني متاح الآن.', 'در حال حاضر هیچ سرور رایگانی در دسترس نیست.', 'Şu anda erişilebilir ücretsiz sunucu yok.'],
  ['ladder.failedGeneric', 'No server could be reached.', '无法连接任何服务器。', 'تعذّر الوصول إلى أي خادم.', 'به هیچ سروری نمی‌توان وصل شد.', 'Hiçbir sunucuya ulaşılamadı.'],
  ['ladder.fairUseBody', 'This free server is busy. Upgrade or use another free line.', '该免费服务器繁忙。请升级或使用其他免费线路。', 'هذا الخادم المجاني مشغول. قم بالترقية أو استخدم خطًا مجانيًا آخر.', 'این سرور رایگان شلوغ است. ارتقا دهید یا از خط رایگان دیگری استفاده کنید.', 'Bu ücretsiz sunucu yoğun. Yükseltin veya başka bir ücretsiz hat kullanın.'],
  ['ladder.fairUseTitle', 'Fair use limit', '公平使用限制', 'حد الاستخدام العادل', 'محدودیت استفاده منصفانه', 'Adil kullanım sınırı'],
  ['ladder.fairUseUpgrade', 'Upgrade', '升级', 'ترقية', 'ارتقا', 'Yükselt'],
  ['ladder.fairUseUseFree', 'Use another free line', '使用其他免费线路', 'استخدام خط مجاني آخر', 'استفاده از خط رایگان دیگر', 'Başka ücretsiz hat kullan'],
  ['ladder.progressBusy', 'Servers are busy, still trying…', '服务器繁忙，仍在尝试…', 'الخوادم مشغولة، ما زلنا نحاول…', 'سرورها شلوغ‌اند، همچنان تلاش می‌کنیم…', 'Sunucular yoğun, denemeye devam ediliyor…'],
  ['ladder.progressLast', 'Trying the last options…', '正在尝试最后的选项…', 'جارٍ تجربة الخيارات الأخيرة…', 'در حال امتحان آخرین گزینه‌ها…', 'Son seçenekler deneniyor…'],
  ['ladder.progressSearch', 'Searching for a working server…', '正在寻找可用服务器…', 'جارٍ البحث عن خادم يعمل…', 'در حال جستجوی سرور فعال…', 'Çalışan bir sunucu aranıyor…'],
  ['ladder.progressStart', 'Finding the best server…', '正在寻找最佳服务器…', 'جارٍ إيجاد أفضل خادم…', 'در حال یافتن بهترین سرور…', 'En iyi sunucu bulunuyor…'],
  ['ladder.upgradeVip', 'Upgrade to Pro', '升级到 Pro', 'الترقية إلى Pro', 'ارتقا به Pro', 'Pro\'ya yükselt'],
  ['ladder.vipEntry', 'Skip the wait with Pro', '升级 Pro，无需等待', 'تخطَّ الانتظار مع Pro', 'با Pro منتظر نمانید', 'Pro ile beklemeyi atlayın'],
];

export const recoveryLadder = [
  ['recoveryLadder.chooseOther', 'Choose another server', '选择其他服务器', 'اختر خادمًا آخر', 'انتخاب سرور دیگر', 'Başka sunucu seç'],
  ['recoveryLadder.enableAuto', 'Turn on automatic selection', '开启自动选择', 'تشغيل الاختيار التلقائي', 'روشن کردن انتخاب خودکار', 'Otomatik seçimi aç'],
  ['recoveryLadder.nextRetry', 'Next try in {seconds} s', '{seconds} 秒后再次尝试', 'المحاولة التالية بعد {seconds} ث', 'تلاش بعدی تا {seconds} ثانیه', 'Sonraki deneme {seconds} sn sonra'],
  ['recoveryLadder.retryNow', 'Retry now', '立即重试', 'أعد المحاولة الآن', 'اکنون تلاش کن', 'Şimdi dene'],
  ['recoveryLadder.searching', 'Searching for a working server…', '正在寻找可用服务器…', 'جارٍ البحث عن خادم يعمل…', 'در حال جستجوی سرور فعال…', 'Çalışan bir sunucu aranıyor…'],
  ['recoveryLadder.switching', 'Switching to another server…', '正在切换到其他服务器…', 'جارٍ التبديل إلى خادم آخر…', 'در حال تغییر به سرور دیگر…', 'Başka bir sunucuya geçiliyor…'],
];

export const welcome = [
  ['welcome.title', (v) => `A gift of ${v.days} Pro ${Number(v.days) === 1 ? 'day' : 'days'}`, '赠送 {days} 天 Pro', (v) => `هدية Pro لمدة ${v.daysWords || v.days}`, 'هدیه {days} روز Pro', '{days} günlük Pro hediyesi'],
  ['welcome.expires', 'Valid until {date}', '有效期至 {date}', 'صالحة حتى {date}', 'معتبر تا {date}', '{date} tarihine kadar geçerli'],
  ['welcome.benefitSpeed', 'Faster servers', '更快的服务器', 'خوادم أسرع', 'سرورهای سریع‌تر', 'Daha hızlı sunucular'],
  ['welcome.benefitRegions', 'Every region', '全部地区', 'كل المناطق', 'همه مناطق', 'Tüm bölgeler'],
  ['welcome.benefitNoAds', 'No ads', '无广告', 'بلا إعلانات', 'بدون تبلیغ', 'Reklamsız'],
  ['welcome.start', 'Start now', '立即体验', 'ابدأ الآن', 'اکنون شروع کنید', 'Hemen başla'],
  ['welcome.dismiss', 'Later', '稍后', 'لاحقًا', 'بعداً', 'Sonra'],
  ['welcome.finePrint', 'No payment needed. The gift ends on its own.', '无需付款，赠送期结束后自动停止。', 'لا حاجة للدفع. تنتهي الهدية تلقائيًا.', 'نیازی به پرداخت نیست. هدیه خودبه‌خود تمام می‌شود.', 'Ödeme gerekmez. Hediye kendiliğinden sona erer.'],
];

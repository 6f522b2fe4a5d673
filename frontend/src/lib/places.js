// Chinese place names and server labels with their pinyin, syllables apart so that the
// initials can be taken from it. "ü" is written "v", as pinyin keyboards type it.
export const CHINESE_PLACES = [
  // countries and regions
  ['中国', 'zhong guo'], ['中国香港', 'zhong guo xiang gang'], ['香港', 'xiang gang'], ['澳门', 'ao men'],
  ['台湾', 'tai wan'], ['日本', 'ri ben'], ['韩国', 'han guo'], ['美国', 'mei guo'], ['英国', 'ying guo'],
  ['新加坡', 'xin jia po'], ['德国', 'de guo'], ['法国', 'fa guo'], ['荷兰', 'he lan'], ['加拿大', 'jia na da'],
  ['澳大利亚', 'ao da li ya'], ['澳洲', 'ao zhou'], ['土耳其', 'tu er qi'], ['阿联酋', 'a lian qiu'],
  ['俄罗斯', 'e luo si'], ['印度', 'yin du'], ['泰国', 'tai guo'], ['越南', 'yue nan'], ['马来西亚', 'ma lai xi ya'],
  ['菲律宾', 'fei lv bin'], ['印度尼西亚', 'yin du ni xi ya'], ['印尼', 'yin ni'], ['意大利', 'yi da li'],
  ['西班牙', 'xi ban ya'], ['瑞士', 'rui shi'], ['瑞典', 'rui dian'], ['挪威', 'nuo wei'], ['芬兰', 'fen lan'],
  ['丹麦', 'dan mai'], ['波兰', 'bo lan'], ['爱尔兰', 'ai er lan'], ['巴西', 'ba xi'], ['阿根廷', 'a gen ting'],
  ['墨西哥', 'mo xi ge'], ['智利', 'zhi li'], ['南非', 'nan fei'], ['以色列', 'yi se lie'], ['沙特', 'sha te'],
  ['卡塔尔', 'ka ta er'], ['埃及', 'ai ji'], ['新西兰', 'xin xi lan'], ['乌克兰', 'wu ke lan'],
  ['罗马尼亚', 'luo ma ni ya'], ['葡萄牙', 'pu tao ya'], ['奥地利', 'ao di li'], ['比利时', 'bi li shi'],
  ['捷克', 'jie ke'], ['希腊', 'xi la'], ['匈牙利', 'xiong ya li'], ['保加利亚', 'bao jia li ya'],
  ['哈萨克斯坦', 'ha sa ke si tan'], ['巴基斯坦', 'ba ji si tan'], ['孟加拉', 'meng jia la'],
  // cities
  ['东京', 'dong jing'], ['大阪', 'da ban'], ['名古屋', 'ming gu wu'], ['福冈', 'fu gang'], ['札幌', 'zha huang'],
  ['首尔', 'shou er'], ['釜山', 'fu shan'], ['台北', 'tai bei'], ['新北', 'xin bei'],
  ['台中', 'tai zhong'], ['高雄', 'gao xiong'], ['九龙', 'jiu long'], ['新界', 'xin jie'],
  ['纽约', 'niu yue'], ['洛杉矶', 'luo shan ji'], ['旧金山', 'jiu jin shan'], ['圣何塞', 'sheng he sai'],
  ['硅谷', 'gui gu'], ['西雅图', 'xi ya tu'], ['芝加哥', 'zhi jia ge'], ['达拉斯', 'da la si'],
  ['迈阿密', 'mai a mi'], ['亚特兰大', 'ya te lan da'], ['华盛顿', 'hua sheng dun'],
  ['伦敦', 'lun dun'], ['法兰克福', 'fa lan ke fu'], ['柏林', 'bo lin'],
  ['慕尼黑', 'mu ni hei'], ['巴黎', 'ba li'], ['阿姆斯特丹', 'a mu si te dan'], ['苏黎世', 'su li shi'],
  ['斯德哥尔摩', 'si de ge er mo'], ['米兰', 'mi lan'], ['罗马', 'luo ma'], ['马德里', 'ma de li'],
  ['多伦多', 'duo lun duo'],
  ['温哥华', 'wen ge hua'], ['蒙特利尔', 'meng te li er'], ['悉尼', 'xi ni'], ['墨尔本', 'mo er ben'],
  ['伊斯坦布尔', 'yi si tan bu er'], ['迪拜', 'di bai'], ['莫斯科', 'mo si ke'], ['孟买', 'meng mai'],
  ['曼谷', 'man gu'], ['河内', 'he nei'], ['胡志明', 'hu zhi ming'], ['吉隆坡', 'ji long po'], ['马尼拉', 'ma ni la'],
  ['雅加达', 'ya jia da'], ['圣保罗', 'sheng bao luo'], ['约翰内斯堡', 'yue han nei si bao'],
  ['特拉维夫', 'te la wei fu'], ['奥克兰', 'ao ke lan'], ['北京', 'bei jing'], ['上海', 'shang hai'],
  ['广州', 'guang zhou'], ['深圳', 'shen zhen'],
  // labels servers carry
  ['专线', 'zhuan xian'], ['高速', 'gao su'], ['免费', 'mian fei'], ['共享', 'gong xiang'], ['独享', 'du xiang'],
  ['独立', 'du li'], ['节点', 'jie dian'], ['推荐', 'tui jian'], ['游戏', 'you xi'], ['流媒体', 'liu mei ti'],
  ['原生', 'yuan sheng'], ['家宽', 'jia kuan'], ['备用', 'bei yong'], ['专属', 'zhuan shu'], ['线路', 'xian lu'],
];
// Longest names first, so that "中国香港" wins over "中国".
export const PLACES_BY_LENGTH = CHINESE_PLACES
  .map(([name, pinyin]) => ({ name, word: pinyin.replace(/ /g, ''), initials: pinyin.split(' ').map((p) => p[0]).join('') }))
  .sort((a, b) => b.name.length - a.name.length);

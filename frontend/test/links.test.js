import { describe, it, expect, beforeEach } from 'vitest';
import { checkExternalURL, openExternal, isConnectivityTestURL } from '../src/lib/links.js';
import { installFakeBridge } from './fakeBridge.js';

describe('external links', () => {
  it.each([
    ['https://help.koravi.app/a/43/', null],
    ['HTTPS://HELP.KORAVI.APP/', null],
    ['  https://koravi.app/terms  ', null],
    ['http://www.msftconnecttest.com/connecttest.txt', null],
    ['http://www.msftconnecttest.com/connecttest.txt?x=1', 'refusing to open a non-HTTPS URL'],
    ['http://www.msftconnecttest.com/connecttest.txt?', 'refusing to open a non-HTTPS URL'],
    ['http://www.msftconnecttest.com/connecttest.txt#a', 'refusing to open a non-HTTPS URL'],
    ['http://user@www.msftconnecttest.com/connecttest.txt', 'refusing to open a non-HTTPS URL'],
    ['http://koravi.app/update.exe', 'refusing to open a non-HTTPS URL'],
    ['https:/koravi.app', 'refusing to open a non-HTTPS URL'],
    ['file:///C:/Windows/System32/calc.exe', 'refusing to open a non-HTTPS URL'],
    ['koravi://checkout', 'refusing to open a non-HTTPS URL'],
    ['javascript:alert(1)', 'refusing to open a non-HTTPS URL'],
    ['', 'missing URL'],
    [undefined, 'missing URL'],
  ])('%s → %s', (url, want) => {
    expect(checkExternalURL(url)).toBe(want);
  });

  let bridge;
  beforeEach(() => { bridge = installFakeBridge(); });

  it('hands only allowed addresses to the shell opener', async () => {
    await openExternal('https://koravi.app/download');
    await expect(openExternal('file:///C:/evil.exe')).rejects.toThrow('refusing to open a non-HTTPS URL');
    await expect(openExternal('ms-settings:dateandtime')).rejects.toThrow();
    expect(bridge.opened).toEqual(['https://koravi.app/download']);
    expect(isConnectivityTestURL('http://www.msftconnecttest.com:8080/connecttest.txt')).toBe(false);
  });
});

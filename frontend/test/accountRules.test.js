import { describe, it, expect } from 'vitest';
import { shortUserId, accountStatus, deviceLabel } from '../src/lib/account.js';
import { routingModes, shownRoutingMode, domainValue, newRule, normaliseRules } from '../src/lib/routing.js';
import { makeT } from '../src/i18n/index.js';

const t = makeT('en');

describe('account display', () => {
  it.each([
    ['abcdefgh1234567xyzuvw', 'abcdefgh...xyzuvw'], // 21 characters
    ['abcdefghij12345678', 'abcdefghij12345678'], // 18 characters: whole
    ['abcdefghij123456789', 'abcdefgh...456789'], // 19 characters
    ['', ''],
    [null, ''],
  ])('user id %s → %s', (id, shown) => {
    expect(shortUserId(id)).toBe(shown);
  });

  it('a 21-character id keeps its first 8 and last 6 characters', () => {
    const id = 'u_2f9c81d4e6a7b3c5d90';
    expect(id).toHaveLength(21);
    expect(shortUserId(id)).toBe('u_2f9c81...3c5d90');
  });

  it.each([
    ['active', 'Active'],
    ['SUSPENDED', 'Suspended'],
    ['expired', 'Expired'],
    ['traffic_exceeded', 'Data used up'],
    ['pending_review', 'Pending_review'],
    ['', ''],
  ])('status %s → %s', (status, text) => {
    expect(accountStatus(status, t)).toBe(text);
  });

  it.each([
    [{ model: 'ThinkPad X1', osVersion: 'Windows 11', platform: 'windows' }, 'ThinkPad X1 · Windows 11 · windows'],
    [{ model: ' ', osVersion: '14.2', platform: '' }, '14.2'],
    [{ status: 'active' }, 'active'],
    [{}, 'Device'],
    [null, 'Device'],
  ])('device %o → %s', (device, label) => {
    expect(deviceLabel(device)).toBe(label);
  });
});

describe('routing modes', () => {
  it.each([
    ['rules', false, 'global'],
    ['direct', false, 'global'],
    ['rules', true, 'rules'],
    ['direct', true, 'direct'],
    ['bogus', true, 'global'],
    [undefined, true, 'global'],
  ])('stored %s with routing enabled %s shows %s', (mode, enabled, shown) => {
    expect(shownRoutingMode(mode, enabled)).toBe(shown);
  });

  it('offers only the global mode while routing is off', () => {
    expect(routingModes(false)).toEqual(['global']);
    expect(routingModes(true)).toEqual(['global', 'rules', 'direct']);
  });
});

describe('routing rules', () => {
  it.each([
    ['example.com', 'domain:example.com'],
    ['  example.com ', 'domain:example.com'],
    ['domain:a.com', 'domain:a.com'],
    ['FULL:www.a.com', 'FULL:www.a.com'],
    ['regexp:^ads\\.', 'regexp:^ads\\.'],
    ['geosite:cn', 'geosite:cn'],
    ['GeoSite:google', 'GeoSite:google'],
    ['keyword:x', 'domain:keyword:x'],
    ['', ''],
  ])('domain value %s → %s', (value, saved) => {
    expect(domainValue(value)).toBe(saved);
  });

  it('builds a rule of each type from the add form', () => {
    expect(newRule({ type: 'domain', value: 'a.com', outboundTag: 'direct' })).toEqual({ type: 'domain', domain: ['domain:a.com'], outboundTag: 'direct', network: '' });
    expect(newRule({ type: 'ip', value: '10.0.0.0/8', outboundTag: 'block', network: 'tcp' })).toEqual({ type: 'ip', ip: ['10.0.0.0/8'], outboundTag: 'block', network: 'tcp' });
    expect(newRule({ type: 'port', value: ' 443 ' })).toEqual({ type: 'port', port: '443', outboundTag: 'proxy', network: '' });
  });

  it('normalises before saving: default outbound, empty entries, networks, empty rules', () => {
    const rules = [
      { type: 'domain', domain: ['domain:a.com', ' ', ''], outboundTag: '' },
      { type: 'ip', ip: [' 1.1.1.1 '], network: 'TCP', outboundTag: 'direct' },
      { type: 'port', port: '53', network: 'tcp,udp', outboundTag: 'block' },
      { type: 'port', port: '8080', network: 'sctp', outboundTag: 'proxy' },
      { type: 'domain', domain: ['', '  '], outboundTag: 'proxy' }, // nothing left
      { type: 'port', port: '', network: 'icmp' }, // only an unknown network
      { type: '', network: 'udp' }, // a network alone is kept
      null,
    ];
    expect(normaliseRules(rules)).toEqual([
      { type: 'domain', domain: ['domain:a.com'], outboundTag: 'proxy' },
      { type: 'ip', ip: ['1.1.1.1'], network: 'tcp', outboundTag: 'direct' },
      { type: 'port', port: '53', network: 'tcp,udp', outboundTag: 'block' },
      { type: 'port', port: '8080', outboundTag: 'proxy' },
      { type: '', network: 'udp', outboundTag: 'proxy' },
    ]);
    expect(normaliseRules(undefined)).toEqual([]);
  });
});

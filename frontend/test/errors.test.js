import { describe, it, expect } from 'vitest';
import { decodeRejection, errorTextKey, errorText, helpArticle, networkNoticeArticle, helpURL } from '../src/lib/errors.js';
import { makeT } from '../src/i18n/index.js';

const appErr = { kind: 'node_offline', code: 'EXTERNAL_NODE_OFFLINE', message: '节点离线', status: 503, retryable: true };

describe('decoding a rejected call', () => {
  it.each([
    ['an AppError text', new Error(JSON.stringify(appErr)), 'node_offline'],
    ['an AppError after a prefix', new Error(`call failed: ${JSON.stringify(appErr)}`), 'node_offline'],
    ['a shell RuntimeError with the AppError text in its cause',
      new Error(JSON.stringify({ kind: 'RuntimeError', message: 'bound call failed', cause: JSON.stringify(appErr) })), 'node_offline'],
    ['a shell TypeError with the AppError object in its cause',
      new Error(JSON.stringify({ kind: 'TypeError', message: 'x', cause: appErr })), 'node_offline'],
    ['a shell error whose message carries the record',
      new Error(JSON.stringify({ kind: 'ReferenceError', message: JSON.stringify(appErr) })), 'node_offline'],
    ['the record in the error object\'s cause', Object.assign(new Error('boom'), { cause: JSON.stringify(appErr) }), 'node_offline'],
    ['a plain string rejection holding the record', JSON.stringify(appErr), 'node_offline'],
    ['plain text', new Error('pipe closed'), 'unknown'],
    ['broken JSON', new Error('{"kind": '), 'unknown'],
    ['JSON without a text kind', new Error('{"kind": 5}'), 'unknown'],
  ])('%s', (_, reason, kind) => {
    expect(decodeRejection(reason).kind).toBe(kind);
  });

  it('looks through at most three levels of shell wrapping', () => {
    let wrapped = appErr;
    for (let i = 0; i < 4; i++) wrapped = { kind: 'RuntimeError', cause: JSON.stringify(wrapped) };
    expect(decodeRejection(new Error(JSON.stringify(wrapped))).kind).toBe('unknown');
    let three = appErr;
    for (let i = 0; i < 3; i++) three = { kind: 'RuntimeError', cause: JSON.stringify(three) };
    expect(decodeRejection(new Error(JSON.stringify(three))).kind).toBe('node_offline');
  });

  it('fills the record with defaults and keeps only known network codes', () => {
    const r = decodeRejection(new Error(JSON.stringify({ kind: 'network', networkCode: 'V1', message: 'm' })));
    expect(r.networkCode).toBeNull();
    expect(decodeRejection(new Error(JSON.stringify({ kind: 'network', networkCode: 'N2', authRequired: true }))))
      .toMatchObject({ networkCode: 'N2', authRequired: true, status: 0, code: '', retryAfter: 0, retryable: false });
    const plain = decodeRejection(new Error('pipe closed'));
    expect(plain).toMatchObject({ kind: 'unknown', message: 'pipe closed', upgradePrompt: false, triedNodes: 0 });
    expect(decodeRejection(new Error(JSON.stringify({ kind: 'internal' }))).message).toContain('internal');
    expect(decodeRejection(undefined).message).toBe('unknown');
  });
});

describe('error text and help article', () => {
  const t = makeT('en');
  it.each([
    [{ kind: 'service_unavailable', code: 'LOCAL_SERVICE_UNAVAILABLE', networkCode: 'N3' }, 'serviceRepair.title'],
    [{ kind: 'conflict', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE', reason: 'checkout_open' }, 'guestCheckout.checkoutOpen'],
    [{ kind: 'conflict', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE' }, 'guestCheckout.purchaseExists'],
    [{ kind: 'rate_limited', retryAfter: 12 }, 'toast.rateLimited'],
    [{ kind: 'rate_limited' }, 'error.rateLimited'],
    [{ kind: 'network' }, 'toast.networkError'],
    [{ kind: 'service_unavailable' }, 'toast.networkError'],
    [{ kind: 'session_invalid' }, 'toast.loginRequired'],
    [{ kind: 'traffic_exceeded' }, 'toast.trafficExhausted'],
    [{ kind: 'device_limit_exceeded' }, 'toast.deviceLimit'],
    [{ kind: 'maintenance' }, 'toast.maintenance'],
    [{ kind: 'not_implemented' }, 'subscription.checkoutUnavailable'],
    [{ kind: 'whatever' }, 'error.generic'],
  ])('%j → %s', (fields, key) => {
    expect(errorTextKey(decodeRejection(JSON.stringify(fields))).key).toBe(key);
  });

  it('the service-repair text wins over the network text, the network code over the kind', () => {
    const svc = decodeRejection(JSON.stringify({ kind: 'service_unavailable', code: 'LOCAL_SERVICE_UNAVAILABLE' }));
    expect(errorText(svc, t)).toBe(t('serviceRepair.title'));
    expect(errorText(svc, t)).not.toBe(t('toast.networkError'));
    const net = decodeRejection(JSON.stringify({ kind: 'rate_limited', networkCode: 'N4', retryAfter: 3 }));
    expect(errorText(net, t)).toBe(`${t('network.N4.title')} ${t('network.N4.body')}`);
    expect(errorText(decodeRejection(JSON.stringify({ kind: 'rate_limited', retryAfter: 7 })), t)).toContain('7');
  });

  it.each([
    [{ code: 'LOCAL_SERVICE_UNAVAILABLE', kind: 'service_unavailable', networkCode: 'V2' }, '', 59],
    [{ kind: 'network', networkCode: 'V2' }, '', 44],
    [{ kind: 'internal', networkCode: 'A1' }, '', 59],
    [{ kind: 'network', networkCode: 'N3' }, '', 43],
    [{ kind: 'server_error', networkCode: 'S2' }, 'connect', null],
    [{ kind: 'network', networkCode: 'T1' }, '', null],
    [{ kind: 'otp_invalid' }, '', 28],
    [{ kind: 'session_repair_failed' }, '', 31],
    [{ kind: 'device_limit_exceeded' }, '', 37],
    [{ kind: 'node_not_found' }, '', 47],
    [{ kind: 'upgrade_required' }, '', 49],
    [{ kind: 'probe_failed' }, '', 44],
    [{ kind: 'traffic_exceeded' }, '', 61],
    [{ kind: 'forced_update' }, '', 109],
    [{ kind: 'maintenance' }, '', 110],
    [{ kind: 'rate_limited' }, 'login_code', 27],
    [{ kind: 'rate_limited' }, 'connect', null],
    [{ kind: 'internal' }, 'connect', 43],
    [{ kind: 'internal' }, '', null],
    [{ kind: 'validation' }, 'connect', null],
  ])('%j in context %j → article %s', (fields, ctx, article) => {
    expect(helpArticle(decodeRejection(JSON.stringify(fields)), ctx)).toBe(article);
  });

  it('network notices and help addresses', () => {
    expect(['V2', 'A1', 'S2', 'T1', 'N1', 'N2', 'N3', 'N4'].map(networkNoticeArticle)).toEqual([44, 59, null, null, 43, 43, 43, 43]);
    expect(helpURL(43)).toMatch(/^https:\/\/.+\/a\/43\/$/);
    expect(helpURL(null)).toBeNull();
  });
});

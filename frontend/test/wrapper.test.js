import { describe, it, expect, beforeEach } from 'vitest';
import api from '../src/lib/api.js';
import { setTransport } from '../src/lib/bridge.js';
import { installFakeBridge, appError } from './fakeBridge.js';
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';

describe('call wrapper', () => {
  let bridge;
  beforeEach(() => { bridge = installFakeBridge(); });

  it('calls by numeric id with the arguments in order and its defaults', async () => {
    await api.LoadServersFrom(true, false);
    await api.StopTunnel().catch(() => {});
    await api.GetNotifications().catch(() => {});
    await api.SetConnectionMode('manual', 'jp-1').catch(() => {});
    expect(bridge.calls.map((c) => [c.name, c.args])).toEqual([
      ['LoadServersFrom', [true, false, '']],
      ['StopTunnel', ['user']],
      ['GetNotifications', ['']],
      ['SetConnectionMode', ['manual', 'jp-1']],
    ]);
    expect(Object.keys(api)).toHaveLength(109);
  });

  it('replaces null lists by empty ones', async () => {
    bridge.handlers.GetSubscriptionPlans = () => null;
    bridge.handlers.GetRoutingTemplates = () => null;
    bridge.handlers.GetDedicatedNodes = () => ({ quota: 1 });
    bridge.handlers.GetDedicatedRegions = () => null;
    expect(await api.TakeDeepLinks()).toEqual([]);
    expect(await api.GetSubscriptionPlans()).toEqual([]);
    expect(await api.GetRoutingTemplates()).toEqual([]);
    expect(await api.GetDedicatedNodes()).toEqual({ quota: 1, nodes: [] });
    expect((await api.GetDedicatedRegions()).regions).toEqual([]);
  });

  it('marks a diagnostics upload first and ignores the mark failing', async () => {
    bridge.handlers.UploadDiagnostics = (a, b, c) => ({ code: `${a}${b}${c}` });
    expect(await api.UploadDiagnostics('x', 'y', 'z')).toEqual({ code: 'xyz' });
    expect(bridge.names()).toEqual(['TrackFeatureUse', 'UploadDiagnostics']);
    expect(bridge.calls[0].args).toEqual(['diagnostics_upload']);
  });

  it('rejects with the decoded record, "not available" included', async () => {
    const e = await api.StartTunnel({}).catch((x) => x);
    expect(e).toMatchObject({ isErrorRecord: true, kind: 'not_implemented', message: 'StartTunnel is not available yet' });
    bridge.handlers.GetAppConfig = () => { throw appError({ kind: 'network', networkCode: 'N1' }); };
    expect(await api.GetAppConfig().catch((x) => x)).toMatchObject({ kind: 'network', networkCode: 'N1' });
  });

  it('fails every call without a shell', async () => {
    setTransport(null);
    const e = await api.GetAppInfo().catch((x) => x);
    expect(e).toMatchObject({ kind: 'internal', message: 'WebShell runtime is unavailable' });
    expect(OPERATION_IDS.GetAppInfo).toBeTypeOf('number');
  });
});

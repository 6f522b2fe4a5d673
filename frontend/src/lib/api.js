// The call wrapper: one function per bound operation, arguments in the operation's order.
// Every failure is rejected as the page's error record.
import { OPERATION_IDS } from './bindings.gen.js';
import { callById } from './bridge.js';
import { decodeRejection } from './errors.js';

export function call(name, ...args) {
  const id = OPERATION_IDS[name];
  if (id === undefined) return Promise.reject(decodeRejection(new Error(`unknown operation ${name}`)));
  return callById(id, args).catch((e) => {
    throw decodeRejection(e);
  });
}

const api = {};
for (const name of Object.keys(OPERATION_IDS)) api[name] = (...args) => call(name, ...args);

const listOrEmpty = (v) => (Array.isArray(v) ? v : []);

api.LoadServersFrom = (force, background, trigger = '') => call('LoadServersFrom', !!force, !!background, trigger || '');
api.StopTunnel = (reason = 'user') => call('StopTunnel', reason || 'user');
api.GetNotifications = (cursor = '') => call('GetNotifications', cursor || '');
api.TakeDeepLinks = () => call('TakeDeepLinks').then(listOrEmpty);
api.GetSubscriptionPlans = () => call('GetSubscriptionPlans').then(listOrEmpty);
api.GetRoutingTemplates = () => call('GetRoutingTemplates').then(listOrEmpty);
api.GetDedicatedNodes = () => call('GetDedicatedNodes').then((r) => ({ ...(r || {}), nodes: listOrEmpty(r?.nodes) }));
api.GetDedicatedRegions = () => call('GetDedicatedRegions').then((r) => ({ ...(r || {}), regions: listOrEmpty(r?.regions) }));
api.UploadDiagnostics = async (...args) => {
  try {
    await call('TrackFeatureUse', 'diagnostics_upload');
  } catch {
    // the upload does not depend on the usage mark
  }
  return call('UploadDiagnostics', ...args);
};

export default Object.freeze(api);

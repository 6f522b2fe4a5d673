// A stand-in for the shell's bridge: bound calls by numeric id, answered by handlers per name.
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';
import { setTransport } from '../src/lib/bridge.js';

const NAMES = Object.fromEntries(Object.entries(OPERATION_IDS).map(([n, id]) => [id, n]));

// What the program does not build yet answers "not available".
export const NOT_BUILT = new Set([
  'StartTunnel', 'GetConnectProgress', 'ConnectNode', 'ReconnectNode', 'StopTunnel', 'CheckOrphanTunnel',
  'ReportNetworkError', 'ConfirmTunnelPath', 'ReconcileConnection', 'GetTrafficState', 'GetTrafficStats',
  'RecoverNetworkAccess', 'RepairBackgroundService', 'GetRoutingPreferences', 'SaveRoutingPreferences',
  'GetNetworkStatus', 'OpenNetworkLogin', 'OpenDateTimeSettings', 'ValidateNetworkRecovery',
  'GetConnectionMode', 'SetConnectionMode', 'RespondAutoSelectPrompt', 'ConnectAuto', 'SwitchBlockedLine',
  'GetRecoveryStatus', 'MarkStabilityHintTapped', 'RetryLadderNow', 'GetUserProfile', 'GetCachedUserProfile',
  'RefreshEntitlements', 'AckWelcomeGift', 'GetSubscriptionPlans', 'StartDirectCheckout', 'OpenCustomerPortal',
  'GetCheckoutStatus', 'AwaitCheckoutConfirmation', 'DismissCheckout', 'StartCryptoCheckout',
  'RefreshCryptoCheckout', 'DismissCryptoCheckout', 'GetDedicatedNodes', 'GetDedicatedRegions',
  'CreateDedicatedNode', 'GetDedicatedNode', 'ReplaceDedicatedNodeIP', 'DeleteDedicatedNode',
  'GetDiagnosticsStatus', 'UploadDiagnostics', 'RespondDiagnosticsRequest', 'SubmitFeedback', 'GetDevices',
  'RenameDevice', 'RemoveDevice', 'GetNotifications', 'GetNotification', 'MarkNotificationRead',
  'MarkAllNotificationsRead', 'DeleteNotification', 'RedeemCode', 'GetReferralStatus', 'BindReferralCode',
  'ClaimReferralMilestone', 'GetReportingPreferences', 'SetReportingPreferences',
  'AcknowledgeReportingConsent', 'TrackFeatureUse', 'StartDirectUpdate', 'GetDirectUpdateStatus',
  'CancelDirectUpdate', 'InstallDirectUpdate',
]);

export function appError(fields) {
  return new Error(JSON.stringify(fields));
}

export const SERVER_LIST = {
  connectionMode: 'auto',
  autoSelectAvailable: true,
  sections: [{ key: 'independent_nodes', title: 'Pro', hasUnlocked: true, servers: [
    { id: 'jp-1', name: 'Tokyo 1', countryCode: 'JP', country: 'JP', protocol: 'vless', tier: 'pro', category: 'independent_pro', sectionKey: 'independent_nodes', shared: false, access: { allowed: true } },
    { id: 'de-1', name: 'Frankfurt 1', countryCode: 'DE', country: 'DE', protocol: 'wireguard', tier: 'pro', category: 'independent_pro', sectionKey: 'independent_nodes', shared: false, access: { allowed: true } },
  ] }],
  networkAccess: { present: true, allowed: true, independentNodesAllowed: true, sharedNodesAllowed: false, upgradePromptRequired: false },
  quickConnect: { nodeId: 'jp-1', useAutoConnect: false },
};

export function defaultHandlers() {
  return {
    GetAppInfo: () => ({ name: 'Koravi VPN', version: '1.4.0', channel: 'test', storageScope: 'koravi.test', apiBaseUrl: 'https://127.0.0.1/' }),
    RestoreSession: () => ({ isLoggedIn: true, isGuest: true, userId: 'u-1', deviceId: 'd-1', hasEmail: false }),
    EnsureSession: () => ({ isLoggedIn: true, isGuest: true, userId: 'u-1' }),
    GetAppConfig: () => ({ channel: 'test', version: '1.4.0', fromCache: false, fetched: true, flags: { present: true }, update: { kind: 'none', currentVersion: '1.4.0' }, maintenance: { active: false }, probeTargets: null }),
    RefreshAppConfig: () => ({ flags: {}, update: { kind: 'none' }, maintenance: { active: false } }),
    GetConnectionState: () => 'disconnected',
    GetCurrentConnection: () => ({ autoSelect: false }),
    GetDesktopSettings: () => ({ killSwitchEnabled: false, allowLANEnabled: true, allowLANExplicit: false, keepConnectedEnabled: true, keepConnectedExplicit: false, autoReconnectEnabled: true, launchAtLoginEnabled: false, notificationsEnabled: true, diagnosticLogsEnabled: false, dnsOption: 'default', preferredProtocol: 'auto', language: 'en' }),
    SaveDesktopSettings: (s) => s,
    GetCachedServers: () => SERVER_LIST,
    LoadServersFrom: () => SERVER_LIST,
    GetGroupedServers: () => SERVER_LIST,
    GetSessionState: () => ({ phase: 'ready', session: { isLoggedIn: true }, generation: 1, failures: 0 }),
    OnForeground: () => ({ appConfig: { flags: {}, update: { kind: 'none' }, maintenance: { active: false } }, unreadCount: 0, unreadKnown: false, session: { phase: 'ready', session: { isLoggedIn: true } } }),
    TakeDeepLinks: () => null,
    ExportDebugLogs: () => 'C:/logs/koravi-debug-logs.txt',
    RevealDebugLogs: () => null,
    ClearDebugLogs: () => null,
    RetrySessionRepair: () => ({ isLoggedIn: true }),
    ContinueAsGuest: () => ({ isLoggedIn: true, isGuest: true }),
  };
}

export function installFakeBridge({ handlers = {}, notBuilt = NOT_BUILT, now = () => Date.now() } = {}) {
  const all = { ...defaultHandlers(), ...handlers };
  const calls = [];
  const listeners = new Map();
  const emitted = [];
  const opened = [];
  const bridge = {
    calls,
    emitted,
    opened,
    handlers: all,
    names: () => calls.map((c) => c.name),
    callsOf: (name) => calls.filter((c) => c.name === name),
    call(id, args) {
      const name = NAMES[id];
      calls.push({ name, args, at: now() });
      if (!name) return Promise.reject(new Error(`unknown binding ${id}`));
      const h = all[name];
      if (h) {
        try {
          return Promise.resolve(h(...args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
      if (notBuilt.has(name)) return Promise.reject(appError({ kind: 'not_implemented', message: `${name} is not available yet` }));
      return Promise.resolve(null);
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    emit(name, data) {
      emitted.push({ name, data });
    },
    openURL(url) {
      opened.push(url);
      return Promise.resolve();
    },
    fire(name, data) {
      for (const fn of listeners.get(name) ?? []) fn(data);
    },
  };
  setTransport(bridge);
  return bridge;
}

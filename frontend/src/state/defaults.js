export const DEFAULT_FLAGS = Object.freeze({
  diagnosticsUploadEnabled: false,
  keepConnectedEnabled: false,
  autoSelectEnabled: false,
  speedTestEnabled: false,
  routingEnabled: false,
  referralEnabled: false,
  rewardedAdsEnabled: false,
  stripeDirectAppCheckoutEnabled: false,
  cryptoPaymentEnabled: false,
  lifetimePlanEnabled: false,
  stripeGuestCheckoutEnabled: false,
  stripeCustomerPortalEnabled: false,
  freeSharedNodesEnabled: false,
  regionalSharedNodeQualityEnabled: false,
  connectionOwnershipEnabled: false,
  freeTrafficQuotaEnabled: true,
  growthCampaignsEnabled: false,
  inAppGrowthEnabled: false,
  welcomeGiftEnabled: false,
  dedicatedNodesEnabled: false,
  present: false,
});

export const DEFAULT_SETTINGS = Object.freeze({
  killSwitchEnabled: false,
  allowLANEnabled: true,
  allowLANExplicit: false,
  keepConnectedEnabled: true,
  keepConnectedExplicit: false,
  autoReconnectEnabled: true,
  launchAtLoginEnabled: false,
  notificationsEnabled: true,
  diagnosticLogsEnabled: false,
  dnsOption: 'default',
  preferredProtocol: 'auto',
  language: 'en',
});

export const EMPTY_SERVER_LIST = Object.freeze({
  connectionMode: 'auto',
  autoSelectAvailable: false,
  sections: [],
  networkAccess: { present: false, allowed: true, independentNodesAllowed: true, sharedNodesAllowed: false, upgradePromptRequired: false },
  quickConnect: { useAutoConnect: false },
});

export const DEFAULT_ROUTING = Object.freeze({ mode: 'global', template: 'builtin.smart-routing', rules: [] });

export function tabFromHash(hash) {
  if (hash === '#servers') return 'servers';
  if (hash === '#account') return 'account';
  return 'home';
}
export function hashForTab(tab) {
  return tab === 'home' ? '#' : `#${tab}`;
}

export function allServers(list) {
  return (list?.sections ?? []).flatMap((s) => s?.servers ?? []);
}

export const BACKGROUND_SOURCES = new Set(['page_navigation', 'background_refresh', 'prefetch', 'latency_probe', 'network_path_change']);

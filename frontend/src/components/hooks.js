import { createContext, useContext, useMemo, useSyncExternalStore } from 'react';
import { makeT } from '../i18n/index.js';

export const StoreContext = createContext(null);

export function useStore() {
  const store = useContext(StoreContext);
  const state = useSyncExternalStore((fn) => store.subscribe(fn), () => store.state);
  return [state, store];
}

// One value read from the state: the component renders again only when that value changes.
// select must return a value that is the same (Object.is) while what it reads is unchanged.
export function useSelect(select) {
  const store = useContext(StoreContext);
  return useSyncExternalStore((fn) => store.subscribe(fn), () => select(store.state));
}

export function useStoreOnly() {
  return useContext(StoreContext);
}

export function useT() {
  const language = useSelect((s) => s.settings.language);
  return useMemo(() => makeT(language), [language]);
}

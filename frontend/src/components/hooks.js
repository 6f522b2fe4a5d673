import { createContext, useContext, useSyncExternalStore } from 'react';
import { makeT } from '../i18n/index.js';

export const StoreContext = createContext(null);

export function useStore() {
  const store = useContext(StoreContext);
  const state = useSyncExternalStore((fn) => store.subscribe(fn), () => store.state);
  return [state, store];
}

export function useT() {
  const [state] = useStore();
  return makeT(state.settings.language);
}

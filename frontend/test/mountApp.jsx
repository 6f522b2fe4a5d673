// Renders the whole page over the fake bridge, boots it and hands back small DOM helpers.
import { act, Profiler } from 'react';
import { createRoot } from 'react-dom/client';
import { StoreContext } from '../src/components/hooks.js';
import { App } from '../src/components/App.jsx';
import { AppStore } from '../src/state/store.js';
import { installFakeBridge } from './fakeBridge.js';

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const mounted = [];

// onRender, when given, is a React Profiler's callback around the whole page.
export async function mountApp(handlers = {}, { confirm = () => true, tab = '', onRender = null } = {}) {
  const bridge = installFakeBridge({ handlers });
  const store = new AppStore({ location: { hash: '' }, confirm });
  const container = document.createElement('div');
  document.body.appendChild(container);
  const root = createRoot(container);
  mounted.push({ root, container });
  await act(async () => {
    const page = <StoreContext.Provider value={store}><App /></StoreContext.Provider>;
    root.render(onRender ? <Profiler id="page" onRender={onRender}>{page}</Profiler> : page);
  });
  await act(async () => { await store.boot(); });
  if (tab && store.state.bootState === 'ready') await act(async () => store.setTab(tab));
  const q = (sel) => container.querySelector(sel);
  const all = (sel) => [...container.querySelectorAll(sel)];
  const click = async (el) => act(async () => { el.click(); });
  return { bridge, store, container, q, all, click, type: typeInto };
}

export async function typeInto(el, value) {
  await act(async () => {
    const proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function unmountAll() {
  while (mounted.length) {
    const { root, container } = mounted.pop();
    await act(async () => root.unmount());
    container.remove();
  }
}

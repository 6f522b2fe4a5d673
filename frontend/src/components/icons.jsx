// The window's own line icons, drawn on a 24-unit grid in the current text colour.
const PATHS = {
  home: 'M4 10.5 12 4l8 6.5V20h-5.5v-5.5h-5V20H4z',
  globe: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zM3.5 9h17M3.5 15h17M12 3c-2.6 2.6-3.6 5.6-3.6 9s1 6.4 3.6 9M12 3c2.6 2.6 3.6 5.6 3.6 9s-1 6.4-3.6 9',
  user: 'M12 4a4 4 0 1 0 0 8 4 4 0 0 0 0-8zM4.5 20c1.2-3.6 4-5.5 7.5-5.5s6.3 1.9 7.5 5.5',
  power: 'M12 3.5v8M7 6.4a7.5 7.5 0 1 0 10 0',
  star: 'M12 3.8l2.5 5.1 5.6.8-4 4 .9 5.6-5-2.7-5 2.7.9-5.6-4-4 5.6-.8z',
  lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3',
  check: 'M5 12.5l4.5 4.5L19 7.5',
  refresh: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v4h-4',
  search: 'M10.5 4a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM15.5 15.5 20 20',
  bolt: 'M13 3 5 13.5h6L10 21l8-10.5h-6z',
  chevron: 'M9.5 6l6 6-6 6',
  shield: 'M12 3.5l7 2.8v5.4c0 4.4-3 7.6-7 8.8-4-1.2-7-4.4-7-8.8V6.3z',
  // the shield with an exclamation mark: the address is seen
  shieldAlert: 'M12 3.5l7 2.8v5.4c0 4.4-3 7.6-7 8.8-4-1.2-7-4.4-7-8.8V6.3zM12 8v5M12 15.5v.5',
  close: 'M6.5 6.5l11 11M17.5 6.5l-11 11',
  alert: 'M12 4 21 19.5H3zM12 10v4.5M12 17v.5',
};

export function Icon({ name, className = '' }) {
  return (
    <svg className={`icon icon-${name} ${className}`} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <path d={PATHS[name]} />
    </svg>
  );
}

// The product's mark: a shield cut by a forward arrow. The same drawing is public/logo.svg,
// the window's and the tray's icon.
export function Logo({ className = '' }) {
  return (
    <svg className={`logo ${className}`} viewBox="0 0 64 64" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id="koravi-logo-fill" x1="10" y1="6" x2="54" y2="60" gradientUnits="userSpaceOnUse">
          <stop offset="0" stopColor="#5cf2b4" />
          <stop offset="1" stopColor="#1f8fff" />
        </linearGradient>
      </defs>
      <path d="M32 4 55 12.5v17.2C55 45 45.3 55.6 32 60 18.7 55.6 9 45 9 29.7V12.5z" fill="url(#koravi-logo-fill)" />
      <path d="M24 19v26M24 33.5 38.5 19M29.5 28.5 40 45" fill="none" stroke="#06140f" strokeWidth="5.5" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

import { Component } from 'react';
import { useT } from './hooks.js';

function FailedScreen({ onRetry }) {
  const t = useT();
  return (
    <section className="screen-failed empty-state" role="alert">
      <span className="empty-icon" aria-hidden="true">!</span>
      <strong>{t('error.generic')}</strong>
      <button type="button" className="primary" onClick={onRetry}>{t('common.retry')}</button>
    </section>
  );
}

// A screen that throws while rendering is replaced by a failure screen with a retry, never by
// an empty window. A new resetKey (another tab, another boot state) tries the screen again.
export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null, key: props.resetKey };
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  static getDerivedStateFromProps(props, state) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }

  render() {
    if (!this.state.error) return this.props.children;
    const retry = () => {
      if (this.props.onRetry) this.props.onRetry();
      this.setState({ error: null });
    };
    return this.props.fallback ? this.props.fallback(retry) : <FailedScreen onRetry={retry} />;
  }
}

// The diagnostics and feedback dialog: support requests, consent, uploads and the feedback form.
import { toErrorRecord } from '../lib/errors.js';

export const FEEDBACK_MAX_BYTES = 61440;
export const FEEDBACK_MESSAGE_MAX = 12000;
export const FEEDBACK_TYPES = ['bug', 'feature', 'question', 'other'];

export function initialDiagnostics() {
  return {
    enabled: false,
    dialog: null,
    phase: 'idle',
    trigger: 'user',
    feedbackId: '',
    request: null,
    result: null,
    errorKey: '',
  };
}

const gone = (rec) => rec.status === 404 || rec.status === 409;
const ahead = (time, now) => {
  const at = Date.parse(time ?? '');
  return Number.isFinite(at) && at > now;
};

export function diagnosticsFailureKey(rec, { feedback = false } = {}) {
  if (rec.status === 413) return feedback ? 'feedback.tooLarge' : 'diagnostics.tooLarge';
  if (rec.code === 'DIAGNOSTICS_RATE_LIMITED') return 'diagnostics.dailyLimit';
  if (rec.status === 429) return 'diagnostics.rateLimited';
  if (rec.status === 503) return 'diagnostics.unavailable';
  if (rec.status === 401 || rec.kind === 'session_invalid' || rec.kind === 'login_required') return 'diagnostics.loginRequired';
  return 'diagnostics.failed';
}

const disables = (rec) => rec.status === 501 || rec.code === 'DIAGNOSTICS_DISABLED';

export function feedbackBytes(record) {
  return new TextEncoder().encode(JSON.stringify(record)).length;
}

export class Diagnostics {
  constructor(store) {
    this.store = store;
    this.scope = '';
    this.revision = 0;
    this.disabled = false;
    this.shown = new Set();
    this.refreshing = false;
    this.retryDecline = false;
  }

  get d() {
    return this.store.state.diagnostics;
  }
  patch(p) {
    this.store.set({ diagnostics: { ...this.d, ...p } });
  }
  now() {
    return this.store.now();
  }

  currentScope() {
    const s = this.store.state.session;
    const id = s?.userId || s?.deviceId || '';
    return id ? `${id}:${this.store.state.sessionState?.generation ?? 0}` : '';
  }

  // A new account or session starts from nothing; answers of the old one are dropped.
  checkScope() {
    const scope = this.currentScope();
    if (scope !== this.scope) {
      this.scope = scope;
      this.revision++;
      this.disabled = false;
      this.shown = new Set();
      this.retryDecline = false;
      this.store.set({ diagnostics: initialDiagnostics() });
    }
    return scope;
  }

  disable() {
    this.disabled = true;
    const d = this.d;
    const patch = { enabled: false };
    if (d.dialog === 'diagnostics') Object.assign(patch, { dialog: null, phase: 'idle', request: null });
    this.patch(patch);
  }

  countingRequest(st) {
    const r = st?.request;
    if (!r?.id || !(r.status === 'pending' || r.status === 'accepted') || !ahead(r.expiresAt, this.now())) return null;
    return { ...r, verboseUntil: r.verboseUntil || st.verboseUntil || '' };
  }

  async refresh() {
    if (!this.checkScope() || this.refreshing) return;
    this.refreshing = true;
    const rev = this.revision;
    try {
      let st;
      try {
        st = await this.store.api.GetDiagnosticsStatus();
      } catch (e) {
        if (rev === this.revision && toErrorRecord(e).status === 501) this.disable();
        return;
      }
      if (rev !== this.revision) return;
      if (!st?.enabled || this.disabled) {
        const d = this.d;
        const patch = { enabled: false };
        if (d.dialog === 'diagnostics') Object.assign(patch, { dialog: null, phase: 'idle', request: null });
        else if (d.trigger === 'requested') Object.assign(patch, { phase: 'idle', request: null });
        this.patch(patch);
        return;
      }
      this.patch({ enabled: true });
      const req = this.countingRequest(st);
      const d = this.d;
      const requested = d.trigger === 'requested' && (d.phase === 'consent' || d.phase === 'collecting');
      if (requested && (!req || req.id !== d.request?.id)) {
        this.patch({ dialog: d.dialog === 'diagnostics' ? null : d.dialog, phase: 'idle', request: null });
        return;
      }
      if (d.phase === 'collecting' && req && req.id === d.request?.id && !ahead(req.verboseUntil, this.now())) {
        this.patch({ dialog: 'diagnostics', request: req });
        await this.confirm();
        return;
      }
      if (!d.dialog && req && !this.shown.has(req.id)) {
        this.shown.add(req.id);
        const collecting = req.status === 'accepted' && ahead(req.verboseUntil, this.now());
        this.patch({ dialog: 'diagnostics', trigger: 'requested', phase: collecting ? 'collecting' : 'consent', request: req, result: null, errorKey: '', feedbackId: '' });
      }
    } finally {
      this.refreshing = false;
    }
  }

  open(trigger = 'user') {
    this.checkScope();
    const d = this.d;
    if (!d.enabled || d.phase === 'uploading') return;
    // a request still collecting comes back as it was instead of starting over
    if (d.phase === 'collecting' && d.request) {
      this.patch({ dialog: 'diagnostics' });
      return;
    }
    this.retryDecline = false;
    this.patch({ dialog: 'diagnostics', trigger, phase: 'consent', request: null, result: null, errorKey: '', feedbackId: '' });
  }

  openFeedback() {
    this.checkScope();
    if (this.d.phase === 'uploading') return;
    this.retryDecline = false;
    this.patch({ dialog: 'feedback', trigger: 'feedback', phase: 'idle', request: null, result: null, errorKey: '', feedbackId: '' });
  }

  close() {
    const d = this.d;
    if (d.phase === 'uploading') return Promise.resolve();
    if (d.request?.status === 'pending' && (d.phase === 'consent' || d.phase === 'error')) return this.decline();
    // an accepted request keeps collecting; the refresh uploads when its window ends
    if (d.phase === 'collecting' && d.request) this.patch({ dialog: null });
    else this.patch({ dialog: null, phase: 'idle', request: null, errorKey: '' });
    return Promise.resolve();
  }

  closeQuietly() {
    this.patch({ dialog: null, phase: 'idle', request: null, errorKey: '' });
  }

  fail(rec, feedback = false) {
    if (disables(rec)) this.disabled = true;
    this.patch({ phase: 'error', errorKey: diagnosticsFailureKey(rec, { feedback }) });
    if (this.disabled) this.patch({ enabled: false });
  }

  async confirm() {
    const rev = this.revision;
    const d = this.d;
    const req = d.request;
    this.patch({ phase: 'uploading', errorKey: '' });
    try {
      if (req?.status === 'pending') {
        const st = await this.store.api.RespondDiagnosticsRequest(req.id, true);
        if (rev !== this.revision) return;
        if (!st?.enabled) {
          this.disable();
          return;
        }
        const answered = this.countingRequest(st) ?? (st.request ? { ...st.request, verboseUntil: st.request.verboseUntil || st.verboseUntil || '' } : null);
        if (!answered) {
          this.closeQuietly();
          return;
        }
        this.patch({ request: answered });
        if (ahead(answered.verboseUntil, this.now())) {
          this.patch({ phase: 'collecting' });
          return;
        }
      }
      const current = this.d.request;
      const result = await this.store.api.UploadDiagnostics(d.trigger, d.feedbackId || '', current?.id || '');
      if (rev !== this.revision) return;
      this.patch({ phase: 'success', result: result ?? {}, request: current ? { ...current, status: 'accepted' } : null });
    } catch (e) {
      if (rev !== this.revision) return;
      const rec = toErrorRecord(e);
      if (req && gone(rec)) {
        this.closeQuietly();
        return;
      }
      this.fail(rec);
    }
  }

  async decline() {
    const rev = this.revision;
    const req = this.d.request;
    if (!req) {
      this.closeQuietly();
      return;
    }
    this.patch({ phase: 'uploading', errorKey: '' });
    try {
      await this.store.api.RespondDiagnosticsRequest(req.id, false);
      if (rev === this.revision) this.closeQuietly();
      this.retryDecline = false;
    } catch (e) {
      if (rev !== this.revision) return;
      const rec = toErrorRecord(e);
      if (gone(rec)) {
        this.retryDecline = false;
        this.closeQuietly();
        return;
      }
      this.retryDecline = true;
      this.fail(rec);
    }
  }

  retry() {
    const d = this.d;
    if (d.phase !== 'error' || (!d.enabled && d.dialog === 'diagnostics')) return Promise.resolve();
    if (this.retryDecline) return this.decline();
    if (d.dialog === 'feedback' && !d.feedbackId) {
      this.patch({ phase: 'idle', errorKey: '' });
      return Promise.resolve();
    }
    if (!d.enabled) return Promise.resolve();
    return this.confirm();
  }

  async submitFeedback(form) {
    const d = this.d;
    if (d.dialog !== 'feedback' || d.phase === 'uploading' || d.feedbackId) return;
    const record = {
      type: String(form?.type ?? 'bug').trim().slice(0, 30),
      subject: String(form?.subject ?? '').trim().slice(0, 255),
      message: String(form?.message ?? '').trim(),
      attachDiagnostics: !!form?.attachDiagnostics && d.enabled,
    };
    if (!record.type || !record.subject || !record.message) {
      this.patch({ phase: 'error', errorKey: 'feedback.required' });
      return;
    }
    if (feedbackBytes(record) > FEEDBACK_MAX_BYTES) {
      this.patch({ phase: 'error', errorKey: 'feedback.tooLarge' });
      return;
    }
    const rev = this.revision;
    this.patch({ phase: 'uploading', errorKey: '' });
    try {
      const r = await this.store.api.SubmitFeedback(record);
      if (rev !== this.revision) return;
      this.patch({ phase: 'success', feedbackId: String(r?.feedbackId ?? ''), result: r?.diagnostics ?? null });
      if (r?.attachmentError) this.patch({ phase: 'error', errorKey: 'feedback.attachmentFailed' });
    } catch (e) {
      if (rev !== this.revision) return;
      this.fail(toErrorRecord(e), true);
    }
  }
}

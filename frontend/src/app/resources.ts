// The top bar's conversion-components status, driven by the native resource events.
import { fill, type Translate } from '../i18n';

export type ResourcePhase =
  | 'idle'
  | 'missing'
  | 'checking'
  | 'downloading'
  | 'installing'
  | 'ready'
  | 'degraded'
  | 'failed';

export interface ResourceStatus {
  phase: ResourcePhase;
  percent: number | null; // while downloading, when the total is known
  error: string;
}

export const initialResources: ResourceStatus = { phase: 'idle', percent: null, error: '' };

// The feature whose components the top bar and the PDF pane show and install.
export const kPdfFeature = 'pdf-translate';

// "velmdoc:resources-ready": the splash is done ({ready: true}), which says nothing about the
// components; {ready: false, degraded: true} when the user entered without resources.
export function onResourcesReady(previous: ResourceStatus, data: unknown, t: Translate): ResourceStatus {
  const record = (data ?? {}) as { ready?: unknown; degraded?: unknown };
  if (record.ready === true) return previous;
  return { phase: 'degraded', percent: null, error: t('resources.degradedNotice') };
}

const installing = (s: ResourceStatus) =>
  s.phase === 'checking' || s.phase === 'downloading' || s.phase === 'installing';

// FeatureResourcesStatus: {ready, slots: [{slot, ready, error}]}, what is installed right now.
// A report that arrives while an install runs leaves the running status alone.
export function onFeatureStatus(previous: ResourceStatus, data: unknown): ResourceStatus {
  if (installing(previous)) return previous;
  const record = (data ?? {}) as { ready?: unknown; slots?: unknown };
  if (record.ready === true) return { phase: 'ready', percent: null, error: '' };
  if (previous.phase === 'failed') return previous;
  return { phase: 'missing', percent: null, error: '' };
}

// The user may start an install unless one runs or everything is there.
export function canInstall(status: ResourceStatus): boolean {
  return !installing(status) && status.phase !== 'ready';
}

// "velmdoc:resource-progress": one installer report (slot, id, phase, written, total, error).
export function onResourceProgress(previous: ResourceStatus, data: unknown): ResourceStatus {
  const report = (data ?? {}) as { phase?: unknown; written?: unknown; total?: unknown; error?: unknown };
  switch (report.phase) {
    case 'checking':
      return { phase: 'checking', percent: null, error: '' };
    case 'downloading': {
      const written = Number(report.written);
      const total = Number(report.total);
      const percent =
        total > 0 && Number.isFinite(written) ? Math.min(100, Math.max(0, Math.floor((written / total) * 100))) : null;
      return { phase: 'downloading', percent, error: '' };
    }
    case 'installing':
      return { phase: 'installing', percent: null, error: '' };
    case 'ready':
      return { phase: 'ready', percent: null, error: '' };
    case 'error':
      return { phase: 'failed', percent: null, error: typeof report.error === 'string' ? report.error : '' };
    default:
      return previous;
  }
}

export function resourceLabel(status: ResourceStatus, t: Translate): string {
  if (status.phase === 'downloading' && status.percent !== null) {
    return fill(t('resources.downloadingPercent'), { percent: status.percent });
  }
  return t(`resources.${status.phase}`);
}

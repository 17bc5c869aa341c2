// The top bar's "转换组件" status, driven by the native resource events.

export type ResourcePhase = 'idle' | 'checking' | 'downloading' | 'installing' | 'ready' | 'degraded' | 'failed';

export interface ResourceStatus {
  phase: ResourcePhase;
  percent: number | null; // while downloading, when the total is known
  error: string;
}

export const kDegradedText = '部分转换组件未就绪';

export const initialResources: ResourceStatus = { phase: 'idle', percent: null, error: '' };

// "velmdoc:resources-ready": {ready: true}, or {ready: false, degraded: true} when the user
// entered without resources.
export function onResourcesReady(data: unknown): ResourceStatus {
  const record = (data ?? {}) as { ready?: unknown; degraded?: unknown };
  if (record.ready === true) return { phase: 'ready', percent: null, error: '' };
  return { phase: 'degraded', percent: null, error: kDegradedText };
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

export function resourceLabel(status: ResourceStatus): string {
  switch (status.phase) {
    case 'idle':
      return '按需安装';
    case 'checking':
      return '检查中';
    case 'downloading':
      return status.percent === null ? '下载中' : `下载中 ${status.percent}%`;
    case 'installing':
      return '安装中';
    case 'ready':
      return '已就绪';
    case 'degraded':
      return '未就绪';
    case 'failed':
      return '安装失败';
  }
}

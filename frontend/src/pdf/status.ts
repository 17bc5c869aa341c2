// What a job card says about its state and which actions it offers.
import { isActive, type Job, type JobStatus } from './job';

const kLabels: Record<JobStatus, string> = {
  queued: '排队中',
  analyzing: '分析中',
  translating: '翻译中',
  rendering: '渲染中',
  cancelling: '正在停止',
  cancelled: '已取消',
  failed: '失败',
  completed: '成功',
};

export const kPreparingText = '正在准备引擎与文档';

const kFixedSentences: Partial<Record<JobStatus, string>> = {
  cancelling: '正在停止，等待当前请求结束并清理引擎；完成后才能重试',
  cancelled: '已停止，可重新开始；已缓存的译文会尽量复用',
  failed: '翻译失败，请查看下方原因',
  completed: '翻译完成',
};

export function statusLabel(status: string): string {
  return kLabels[status as JobStatus] ?? status;
}

export function queueSentence(position: number): string {
  return `排队第${position}篇，等待前一篇处理完成`;
}

// `queuePosition` is the job's place among the queued jobs (1 for the next to run).
export function statusSentence(job: Job, queuePosition: number | undefined): string {
  if (job.status === 'queued') return queuePosition ? queueSentence(queuePosition) : '';
  const fixed = kFixedSentences[job.status as JobStatus];
  if (fixed) return fixed;
  const detail = job.progress?.detail?.trim() ?? '';
  return detail !== '' ? detail : kPreparingText;
}

export type JobAction =
  | 'cancel'
  | 'resume'
  | 'retry'
  | 'openTranslated'
  | 'openBilingual'
  | 'openDir'
  | 'delete';

export const kActionLabels: Record<JobAction, string> = {
  cancel: '取消',
  resume: '继续翻译',
  retry: '重试',
  openTranslated: '打开译文',
  openBilingual: '打开双语',
  openDir: '打开文件夹',
  delete: '删除',
};

// The result kinds a completed job has: those it stored, else those it asked for.
function resultKinds(job: Job): string[] {
  const stored = Object.keys(job.outputPaths ?? {});
  if (stored.length > 0) return stored;
  return job.outputKinds?.length ? job.outputKinds : ['translated', 'bilingual'];
}

export function jobActions(job: Job): JobAction[] {
  switch (job.status) {
    case 'cancelling':
      return [];
    case 'cancelled':
      return ['resume', 'openDir', 'delete'];
    case 'failed':
      return ['retry', 'openDir', 'delete'];
    case 'completed': {
      const kinds = resultKinds(job);
      const opens: JobAction[] = [];
      if (kinds.includes('translated')) opens.push('openTranslated');
      if (kinds.includes('bilingual')) opens.push('openBilingual');
      return [...opens, 'openDir', 'delete'];
    }
    default:
      return isActive(job.status) ? ['cancel'] : [];
  }
}

import { useEffect } from 'react';
import type { Notice } from '../app/notices';
import { useTexts } from './context';
import { Icon } from './Icon';

function NoticeItem({ notice, onDismiss }: { notice: Notice; onDismiss: (id: number) => void }) {
  const { t } = useTexts();
  useEffect(() => {
    if (notice.ttlMs === null) return;
    const timer = setTimeout(() => onDismiss(notice.id), notice.ttlMs);
    return () => clearTimeout(timer);
  }, [notice, onDismiss]);
  return (
    <div className={`notice ${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
      <Icon name={notice.kind === 'info' ? 'info' : 'alert'} size={16} />
      <span className="notice-text">{notice.text}</span>
      <button className="icon-btn small" aria-label={t('app.dismiss')} onClick={() => onDismiss(notice.id)}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

export function Notices({ notices, onDismiss }: { notices: Notice[]; onDismiss: (id: number) => void }) {
  return (
    <div className="notices" aria-live="polite">
      {notices.map((n) => (
        <NoticeItem key={n.id} notice={n} onDismiss={onDismiss} />
      ))}
    </div>
  );
}

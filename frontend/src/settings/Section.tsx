// The frame of one section: its title, and its load error with a retry.
import type { ReactNode } from 'react';
import { useTexts } from '../ui/context';

export function Section({ title, error, onRetry, children }: { title: string; error?: string; onRetry?: () => void; children?: ReactNode }) {
  const { t } = useTexts();
  return (
    <section className="settings-section" aria-label={title}>
      <h2>{title}</h2>
      {error && (
        <p className="error-text settings-error" role="alert">
          {error}{' '}
          {onRetry && (
            <button className="link-btn" onClick={onRetry}>
              {t('app.retry')}
            </button>
          )}
        </p>
      )}
      {children}
    </section>
  );
}

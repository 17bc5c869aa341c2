// Archived conversations from the agent service's records: restored to the sidebar or deleted
// after a confirmation. Without a running service, the section names the agent's next step.
import { useState } from 'react';
import { useWorkspace } from '../conversation/workspace';
import { useTexts } from '../ui/context';
import { archivedEntries } from './archived';
import { Section } from './Section';
import { useAgentStep } from './useAgentStep';

function NotConnected({ openAgent }: { openAgent: () => void }) {
  const { t } = useTexts();
  const { step } = useAgentStep();
  return (
    <div className="settings-card" data-testid="archived-offline">
      <p>{t('settings.archived.offline')}</p>
      {step && step !== 'ready' ? (
        <div className="settings-row">
          <span className="muted">{t('settings.agent.nextStep')}</span>
          <button className="btn primary" data-step={step} onClick={openAgent}>
            {t(`settings.agent.step.${step}`)}
          </button>
        </div>
      ) : (
        <p className="muted">{t('settings.archived.connecting')}</p>
      )}
    </div>
  );
}

export function ArchivedSection({ openAgent }: { openAgent: () => void }) {
  const { t } = useTexts();
  const w = useWorkspace();
  const [confirming, setConfirming] = useState('');
  const entries = archivedEntries(w.conversations, w.projects);
  if (!w.connected)
    return (
      <Section title={t('settings.section.archived')}>
        <NotConnected openAgent={openAgent} />
      </Section>
    );
  return (
    <Section title={t('settings.section.archived')}>
      {entries.length === 0 && <p className="muted">{t('settings.archived.empty')}</p>}
      <ul className="key-list archived-list">
        {entries.map((c) => (
          <li key={c.id} className="settings-row" data-id={c.id}>
            <span>
              <strong>{c.title}</strong>
              {c.project && <span className="muted small"> · {c.project}</span>}
              {c.updatedAt > 0 && <span className="muted small"> · {new Date(c.updatedAt).toLocaleString()}</span>}
            </span>
            {confirming === c.id ? (
              <span>
                <button className="btn danger" onClick={() => w.remove(c.id)}>
                  {t('settings.archived.confirmDelete')}
                </button>{' '}
                <button className="btn" onClick={() => setConfirming('')}>
                  {t('settings.keys.cancel')}
                </button>
              </span>
            ) : (
              <span>
                <button className="btn" onClick={() => w.archive(c.id, false)}>
                  {t('settings.archived.restore')}
                </button>{' '}
                <button className="btn" onClick={() => setConfirming(c.id)}>
                  {t('settings.archived.delete')}
                </button>
              </span>
            )}
          </li>
        ))}
      </ul>
    </Section>
  );
}

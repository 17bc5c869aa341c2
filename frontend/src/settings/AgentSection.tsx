// The agent's status with the one next step that comes first: install or repair the runtime,
// sign in, make an API key, start the service, or nothing left to do.
import { useState } from 'react';
import { call, errorText } from '../bridge';
import { useNotify, useTexts } from '../ui/context';
import { useAgentStep } from './useAgentStep';
import { Section } from './Section';

export function AgentSection({ onSignIn, openKeys }: { onSignIn: () => void; openKeys: () => void }) {
  const { t } = useTexts();
  const notify = useNotify();
  const [busy, setBusy] = useState(false);
  const { state, step } = useAgentStep();
  const act = (method: 'InitializeAgent' | 'CheckAgent') => {
    setBusy(true);
    call(method)
      .then(() => window.dispatchEvent(new Event('velmdoc:agent-updated')))
      .catch((err) => notify('error', errorText(err, t)))
      .finally(() => {
        setBusy(false);
        state.reload();
      });
  };
  const actions: Record<string, (() => void) | undefined> = {
    install: () => act('InitializeAgent'),
    repair: () => act('InitializeAgent'),
    signIn: onSignIn,
    createKey: openKeys,
    start: () => act('CheckAgent'),
  };
  const status = state.value?.status;
  return (
    <Section title={t('settings.section.agent')} error={state.error} onRetry={state.reload}>
      {state.value && step && (
        <div className="settings-card">
          <div className="settings-row">
            <span className="muted">{t('settings.agent.runtime')}</span>
            <span>{status?.installedVersion || t(`settings.agent.state.${status?.state ?? 'uninitialized'}`)}</span>
          </div>
          <div className="settings-row">
            <span className="muted">{t('settings.agent.service')}</span>
            <span>{t(status?.serviceState === 'running' ? 'agentState.running' : 'agentState.stopped')}</span>
          </div>
          {status?.error && <p className="error-text">{status.error}</p>}
          <div className="settings-row">
            <span className="muted">{t('settings.agent.nextStep')}</span>
            {actions[step] ? (
              <button className="btn primary" disabled={busy} onClick={actions[step]} data-step={step}>
                {t(`settings.agent.step.${step}`)}
              </button>
            ) : (
              <strong data-step={step}>{t(`settings.agent.step.${step}`)}</strong>
            )}
          </div>
        </div>
      )}
    </Section>
  );
}

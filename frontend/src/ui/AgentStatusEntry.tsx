// The account menu's "智能体状态" entry: the built-in agent's true state, read when the menu
// opens and followed through install progress, with the one action that state allows.
import { useCallback, useEffect, useState } from 'react';
import { call, errorText, on } from '../bridge';
import { agentView, asAgentProgress, asAgentStatus, type AgentProgress, type AgentRuntimeStatus } from '../agent/state';
import { useNotify, useTexts } from './context';
import { Icon } from './Icon';

export function AgentStatusEntry({ onOpen }: { onOpen: () => void }) {
  const { t } = useTexts();
  const notify = useNotify();
  const [status, setStatus] = useState<AgentRuntimeStatus | null>(null);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState<AgentProgress | null>(null);

  const apply = useCallback((value: unknown) => setStatus(asAgentStatus(value)), []);
  useEffect(() => {
    call('AgentStatus').then(apply, (err) => notify('error', errorText(err, t)));
  }, [apply, notify]);
  useEffect(
    () =>
      on('velmdoc:agent-progress', (data) => {
        const p = asAgentProgress(data);
        if (p) setProgress(p);
      }),
    [],
  );

  const run = (method: 'InitializeAgent' | 'CheckAgent') => {
    setInstalling(method === 'InitializeAgent');
    setProgress(null);
    call(method)
      .then(apply, (err) => {
        notify('error', errorText(err, t));
        return call('AgentStatus').then(apply);
      })
      .finally(() => setInstalling(false));
  };

  const view = agentView(status, installing, progress);
  let label = t('agentState.checking');
  let action: { text: string; method: 'InitializeAgent' | 'CheckAgent' } | null = null;
  switch (view.kind) {
    case 'notInstalled':
      label = t('agentState.notInstalled');
      action = { text: t('agentState.install'), method: 'InitializeAgent' };
      break;
    case 'installing':
      label = t('agentState.installing').replace('{percent}', String(view.percent));
      break;
    case 'broken':
      label = t('agentState.broken');
      action = { text: t('agentState.install'), method: 'InitializeAgent' };
      break;
    case 'stopped':
      label = t('agentState.stopped');
      action = { text: t('agentState.start'), method: 'CheckAgent' };
      break;
    case 'running':
      label = t('agentState.running');
      break;
  }
  const detail = view.kind === 'broken' || view.kind === 'stopped' ? view.error : '';
  return (
    <div className="agent-entry">
      <button role="menuitem" className="menu-item" onClick={onOpen} title={detail || undefined}>
        <Icon name="bot" size={16} />
        <span>{t('account.agentStatus')}</span>
        <span className={`agent-state agent-${view.kind}`} data-agent-state={view.kind}>
          {label}
        </span>
      </button>
      {action && (
        <button className="agent-action" onClick={() => action && run(action.method)}>
          {action.text}
        </button>
      )}
    </div>
  );
}

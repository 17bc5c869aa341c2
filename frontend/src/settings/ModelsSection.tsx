// Models and services: per use, the built-in gateway service, a provider preset or a custom
// compatible service; fetching and testing work on the record on screen, and nothing is stored
// before "save and apply".
import { useEffect, useState } from 'react';
import { call, errorText } from '../bridge';
import type { Config, ModelUse } from '../bridge/methods';
import { useNotify, useTexts } from '../ui/context';
import { webStorage } from '../app/storage';
import { loadCatalog } from './catalog';
import { agentProtocol, applyCatalogModels, applyPreset, kPresets, kUseKeys, matchingPreset, mergeModels, prepareForSave, presetModels, presets, presetsFor, stringList } from './presets';
import { Section } from './Section';
import { useLoad } from './useLoad';

const kUses: ModelUse[] = ['agent', 'translation'];

export function ModelsSection() {
  const { t } = useTexts();
  const notify = useNotify();
  const stored = useLoad(() => call('GetConfig'));
  const [draft, setDraft] = useState<Config | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (stored.value) setDraft(stored.value);
  }, [stored.value]);
  const [, setCatalogTime] = useState(0);
  useEffect(() => {
    let live = true;
    const ids = kPresets.map((p) => p.id);
    void loadCatalog(webStorage(window.localStorage), (u, i) => fetch(u, i), ids, Date.now()).then((models) => {
      if (!models || !live) return;
      applyCatalogModels(models);
      setCatalogTime(Date.now());
    });
    return () => {
      live = false;
    };
  }, []);

  const save = () => {
    if (!draft) return;
    setSaving(true);
    const record = prepareForSave(draft);
    call('SaveModelSettings', record)
      .then((notice) => {
        setDraft(record);
        if (notice) notify('warning', notice);
        else notify('info', t('settings.models.saved'));
        window.dispatchEvent(new Event('velmdoc:config-updated'));
        window.dispatchEvent(new Event('velmdoc:agent-updated'));
      })
      .catch((err) => notify('error', errorText(err, t)))
      .finally(() => setSaving(false));
  };

  return (
    <Section title={t('settings.section.models')} error={stored.error} onRetry={stored.reload}>
      {draft &&
        kUses.map((use) => <UseEditor key={use} use={use} draft={draft} setDraft={setDraft} />)}
      {draft && (
        <button className="btn primary" disabled={saving} onClick={save}>
          {t('settings.models.save')}
        </button>
      )}
    </Section>
  );
}

type Mode = 'gateway' | 'custom' | string;

function modeOf(cfg: Config, use: ModelUse): Mode {
  if (cfg[kUseKeys[use].custom] !== true) return 'gateway';
  return matchingPreset(cfg, use)?.id ?? 'custom';
}

function UseEditor({ use, draft, setDraft }: { use: ModelUse; draft: Config; setDraft: (c: Config) => void }) {
  const { t } = useTexts();
  const k = kUseKeys[use];
  const [fetching, setFetching] = useState(false);
  const [testing, setTesting] = useState(false);
  const [message, setMessage] = useState<{ kind: 'ok' | 'hint' | 'error'; text: string } | null>(null);
  const [adding, setAdding] = useState('');
  const mode = modeOf(draft, use);
  const preset = presets().find((p) => p.id === mode);
  const text = (key: string) => (typeof draft[key] === 'string' ? (draft[key] as string) : '');
  const models = stringList(draft[k.models]);
  const set = (patch: Partial<Config>) => setDraft({ ...draft, ...patch });

  const choose = (next: Mode) => {
    setMessage(null);
    if (next === 'gateway') return set({ [k.custom]: false });
    const p = presets().find((x) => x.id === next);
    if (p) return setDraft(applyPreset(draft, use, p));
    set({ [k.custom]: true, [k.base]: '', [k.key]: '', [k.models]: [], [k.model]: '' });
  };
  const fetchModels = () => {
    if (text(k.key).trim() === '') return setMessage({ kind: 'error', text: t('settings.models.needKey') });
    setFetching(true);
    setMessage(null);
    call('ListCustomModels', draft, use)
      .then((ids) => {
        const merged = mergeModels(models, ids);
        set({ [k.models]: merged, [k.model]: text(k.model) || merged[0] || '' });
        setMessage({ kind: 'ok', text: t('settings.models.fetched').replace('{n}', String(ids.length)) });
      })
      .catch((err) =>
        // A preset keeps its own list: its service may simply not list models.
        setMessage(preset ? { kind: 'hint', text: t('settings.models.presetKept') } : { kind: 'error', text: errorText(err, t) }),
      )
      .finally(() => setFetching(false));
  };
  const test = () => {
    setTesting(true);
    setMessage(null);
    call('TestModelConnection', prepareForSave(draft), use)
      .then(() => setMessage({ kind: 'ok', text: t('settings.models.testOk') }))
      .catch((err) => setMessage({ kind: 'error', text: errorText(err, t) }))
      .finally(() => setTesting(false));
  };
  const addModel = () => {
    const id = adding.trim();
    if (id === '') return;
    set({ [k.models]: mergeModels(models, [id]), [k.model]: text(k.model) || id });
    setAdding('');
  };

  return (
    <fieldset className="settings-card model-use" data-use={use}>
      <legend>{t(`settings.models.use.${use}`)}</legend>
      <label className="field">
        <span>{t('settings.models.service')}</span>
        <select value={mode} onChange={(e) => choose(e.target.value)} aria-label={t(`settings.models.use.${use}`)}>
          <option value="gateway">{t('settings.models.gateway')}</option>
          {presetsFor(use).map((p) => (
            <option key={p.id} value={p.id}>
              {t(`settings.preset.${p.id}`)}
            </option>
          ))}
          <option value="custom">{t('settings.models.custom')}</option>
        </select>
      </label>
      {mode !== 'gateway' && (
        <>
          <label className="field">
            <span>{t('settings.models.baseUrl')}</span>
            <input value={text(k.base)} onChange={(e) => set({ [k.base]: e.target.value })} placeholder="https://" />
          </label>
          <label className="field">
            <span>{t('settings.models.apiKey')}</span>
            <input type="password" autoComplete="off" value={text(k.key)} onChange={(e) => set({ [k.key]: e.target.value })} />
          </label>
          {use === 'agent' && mode === 'custom' && (
            <label className="field">
              <span>{t('settings.models.protocol')}</span>
              <select value={agentProtocol(draft)} onChange={(e) => set({ agentProtocol: e.target.value })}>
                <option value="anthropic">{t('settings.models.protocolAnthropic')}</option>
                <option value="openai">{t('settings.models.protocolOpenAI')}</option>
              </select>
            </label>
          )}
          {mode === 'volcengine' && <p className="hint">{t('settings.models.volcengineHint')}</p>}
          <div className="field">
            <span>{t('settings.models.models')}</span>
            <div className="model-chips">
              {models.map((id) => (
                <span key={id} className={`chip ${id === text(k.model) ? 'active' : ''}`}>
                  <button className="link-btn" onClick={() => set({ [k.model]: id })} title={t('settings.models.makeDefault')}>
                    {id}
                  </button>
                  <button
                    className="link-btn"
                    aria-label={t('settings.models.remove')}
                    onClick={() => {
                      const rest = models.filter((x) => x !== id);
                      set({ [k.models]: rest, [k.model]: text(k.model) === id ? (rest[0] ?? '') : text(k.model) });
                    }}
                  >
                    ×
                  </button>
                </span>
              ))}
            </div>
            <div className="field-row">
              <input value={adding} onChange={(e) => setAdding(e.target.value)} placeholder={t('settings.models.addPlaceholder')} />
              <button className="btn" onClick={addModel}>
                {t('settings.models.add')}
              </button>
              <button className="btn" disabled={fetching} onClick={fetchModels}>
                {t('settings.models.fetch')}
              </button>
            </div>
            {preset && models.length === 0 && <p className="muted small">{presetModels(preset, use).join(', ')}</p>}
          </div>
          <details className="model-test">
            <summary>{t('settings.models.testTitle')}</summary>
            <p className="muted small">{t('settings.models.testNote')}</p>
            <button className="btn" disabled={testing} onClick={test}>
              {t('settings.models.test')}
            </button>
          </details>
          {message && (
            <p className={message.kind === 'error' ? 'error-text' : 'hint'} role="status">
              {message.text}
            </p>
          )}
        </>
      )}
    </fieldset>
  );
}

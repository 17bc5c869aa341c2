// The translation model selector of the PDF pane: the catalogue of the current service; a choice
// applies to jobs submitted later.
import { useCallback, useEffect, useState } from 'react';
import { call, errorText } from '../bridge';
import { useTexts } from '../ui/context';
import {
  kCatalogReloadEvents,
  loadCatalog,
  selectModel,
  shownModel,
  type TranslationModelCatalog,
} from './models';

type State =
  | { phase: 'loading' }
  | { phase: 'ready'; catalog: TranslationModelCatalog }
  | { phase: 'failed'; error: string };

export function ModelSelect({ visible }: { visible: boolean }) {
  const [state, setState] = useState<State>({ phase: 'loading' });
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const { t } = useTexts();

  const reload = useCallback(() => {
    setState({ phase: 'loading' });
    loadCatalog(call, t)
      .then((catalog) => setState({ phase: 'ready', catalog }))
      .catch((err) => setState({ phase: 'failed', error: errorText(err, t, 'pdf.model.loadFailed') }));
  }, [t]);

  useEffect(() => {
    if (visible) reload();
  }, [visible, reload]);

  useEffect(() => {
    for (const name of kCatalogReloadEvents) window.addEventListener(name, reload);
    return () => {
      for (const name of kCatalogReloadEvents) window.removeEventListener(name, reload);
    };
  }, [reload]);

  const choose = async (model: string) => {
    if (state.phase !== 'ready') return;
    setSaving(true);
    setError('');
    try {
      await selectModel(call, model);
      setState({ phase: 'ready', catalog: { ...state.catalog, defaultModel: model } });
    } catch (err) {
      setError(errorText(err, t, 'pdf.model.saveFailed'));
    } finally {
      setSaving(false);
    }
  };

  const catalog = state.phase === 'ready' ? state.catalog : null;
  const value = shownModel(catalog);
  return (
    <label className="pdf-lang pdf-model">
      <span className="muted">{t('pdf.model.label')}</span>
      <select
        className="pdf-select"
        value={value}
        disabled={!catalog || saving}
        onChange={(e) => void choose(e.target.value)}
      >
        {value === '' && <option value="">{t(state.phase === 'loading' ? 'pdf.model.loading' : 'pdf.model.choose')}</option>}
        {catalog?.models.map((m) => (
          <option key={m} value={m}>
            {m}
          </option>
        ))}
      </select>
      {state.phase === 'failed' && (
        <span className="error-text pdf-model-error" role="alert">
          {state.error}
          <button className="link-btn" onClick={reload}>
            {t('pdf.model.retry')}
          </button>
        </span>
      )}
      {error && (
        <span className="error-text pdf-model-error" role="alert">
          {error}
        </span>
      )}
    </label>
  );
}

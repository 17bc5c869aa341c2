// PDF translation settings, each stored as soon as it changes; number fields are checked first
// and a value out of range is refused with a message beside the field.
import { zodResolver } from '@hookform/resolvers/zod';
import { useMemo } from 'react';
import { useForm } from 'react-hook-form';
import { call, errorText } from '../bridge';
import type { Config } from '../bridge/methods';
import { kSourceLanguages, kTargetLanguages, pickLanguage, kDefaultSource, kDefaultTarget } from '../pdf/languages';
import { useNotify, useTexts } from '../ui/context';
import { kBuiltInEngine, kEngines, kLayouts, kOutputs, kTiers, numberFields, tierOptions, type NumberFields } from './pdfSettings';
import { stringList } from './presets';
import { useConfigSettings } from './saveConfig';
import { Section } from './Section';
import { useLoad } from './useLoad';

const kNumbers: (keyof NumberFields)[] = ['pdfTranslatorRequestTimeoutSec', 'pdfTranslatorRequestConcurrency', 'pdfTranslatorQPS'];
const kNextSwitches = [
  'pdfTranslatorNoWatermark',
  'pdfTranslatorCompat',
  'pdfTranslatorTranslateTable',
  'pdfTranslatorOCRWorkaround',
  'pdfTranslatorAutoGlossary',
] as const;

export function PdfSection() {
  const { t } = useTexts();
  const { config: c, error, reload, save } = useConfigSettings();
  return (
    <Section title={t('settings.section.pdf')} error={error} onRetry={reload}>
      {c && (
        <>
          <EngineAndModel cfg={c} save={save} />
          <Numbers cfg={c} save={save} />
          {c.pdfTranslatorEngineKind === 'PDFMathTranslate' ? <ClassicOptions cfg={c} save={save} /> : <NextOptions cfg={c} save={save} />}
          <div className="settings-card">
            <label className="field">
              <span>{t('settings.pdf.glossary')}</span>
              <textarea
                rows={4}
                defaultValue={typeof c.pdfTranslatorGlossary === 'string' ? c.pdfTranslatorGlossary : ''}
                placeholder={t('settings.pdf.glossaryPlaceholder')}
                onBlur={(e) => save({ pdfTranslatorGlossary: e.target.value })}
              />
            </label>
          </div>
          <Assets />
        </>
      )}
    </Section>
  );
}

type Props = { cfg: Config; save: (patch: Partial<Config>) => void };

function Select({ label, value, options, onChange, name }: { label: string; value: string; options: [string, string][]; onChange: (v: string) => void; name: string }) {
  return (
    <label className="field">
      <span>{label}</span>
      <select name={name} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

function EngineAndModel({ cfg, save }: Props) {
  const { t } = useTexts();
  const gateway = useLoad(() => (cfg.translationCustom === true ? Promise.resolve([]) : call('RevisionListKESTOModels')), [cfg.translationCustom]);
  const custom = cfg.translationCustom === true;
  const tiers = tierOptions(gateway.value ?? []);
  const tierLabel = (key: string) => ((kTiers as readonly string[]).includes(key) ? t(`settings.pdf.tier.${key}`) : key);
  const str = (key: string, fallback = '') => (typeof cfg[key] === 'string' && cfg[key] !== '' ? (cfg[key] as string) : fallback);
  return (
    <div className="settings-card">
      <Select
        name="engine"
        label={t('settings.pdf.engine')}
        value={str('pdfTranslatorEngineKind', kEngines[0])}
        options={kEngines.map((e) => [e, e === kBuiltInEngine ? t('settings.pdf.builtInEngineName') : e])}
        onChange={(v) => save({ pdfTranslatorEngineKind: v })}
      />
      <p className="muted small">{t('settings.pdf.builtInEngine')}</p>
      {custom ? (
        <Select
          name="model"
          label={t('settings.pdf.customModel')}
          value={str('translationModel')}
          options={stringList(cfg.translationModels).map((m) => [m, m])}
          onChange={(v) => save({ translationModel: v })}
        />
      ) : (
        <Select
          name="tier"
          label={t('settings.pdf.tier.label')}
          value={str('pdfTranslatorModel')}
          options={[['', t('settings.pdf.tier.default')], ...tiers.map((k): [string, string] => [k, tierLabel(k)])]}
          onChange={(v) => save({ pdfTranslatorModel: v })}
        />
      )}
      {gateway.error && <p className="error-text small">{gateway.error}</p>}
      <Select
        name="source"
        label={t('settings.pdf.source')}
        value={pickLanguage(cfg.pdfTranslatorSourceLang, kSourceLanguages, kDefaultSource)}
        options={kSourceLanguages.map((l) => [l, t(`pdf.language.${l}`)])}
        onChange={(v) => save({ pdfTranslatorSourceLang: v })}
      />
      <Select
        name="target"
        label={t('settings.pdf.target')}
        value={pickLanguage(cfg.pdfTranslatorTargetLang, kTargetLanguages, kDefaultTarget)}
        options={kTargetLanguages.map((l) => [l, t(`pdf.language.${l}`)])}
        onChange={(v) => save({ pdfTranslatorTargetLang: v })}
      />
      <Select
        name="output"
        label={t('settings.pdf.output')}
        value={str('pdfTranslatorOutputKind', 'both')}
        options={kOutputs.map((o) => [o, t(`settings.pdf.outputKind.${o}`)])}
        onChange={(v) => save({ pdfTranslatorOutputKind: v })}
      />
    </div>
  );
}

function Numbers({ cfg, save }: Props) {
  const { t } = useTexts();
  const schema = useMemo(() => numberFields(t), [t]);
  const values = Object.fromEntries(kNumbers.map((k) => [k, Number(cfg[k] ?? 0)])) as NumberFields;
  const form = useForm({ resolver: zodResolver(schema), mode: 'onChange', defaultValues: values });
  const stored = async (name: keyof NumberFields) => {
    if (await form.trigger(name)) save({ [name]: Number(form.getValues(name)) });
  };
  return (
    <div className="settings-card">
      {kNumbers.map((name) => {
        const error = form.formState.errors[name]?.message;
        return (
          <label key={name} className="field">
            <span>{t(`settings.pdf.number.${name}`)}</span>
            <input type="number" aria-invalid={error ? true : undefined} {...form.register(name, { onChange: () => void stored(name) })} />
            {error && (
              <span className="field-error" role="alert">
                {String(error)}
              </span>
            )}
          </label>
        );
      })}
    </div>
  );
}

function NextOptions({ cfg, save }: Props) {
  const { t } = useTexts();
  return (
    <div className="settings-card">
      <Select
        name="layout"
        label={t('settings.pdf.layout')}
        value={typeof cfg.pdfTranslatorLayoutMode === 'string' ? cfg.pdfTranslatorLayoutMode : kLayouts[0]}
        options={kLayouts.map((l) => [l, t(`settings.pdf.layoutKind.${l}`)])}
        onChange={(v) => save({ pdfTranslatorLayoutMode: v })}
      />
      {kNextSwitches.map((key) => (
        <label key={key} className="check">
          <input type="checkbox" name={key} checked={cfg[key] === true} onChange={(e) => save({ [key]: e.target.checked })} />
          {t(`settings.pdf.switch.${key}`)}
        </label>
      ))}
      <label className="check">
        <input
          type="checkbox"
          name="pdfTranslatorScanPolicy"
          checked={cfg.pdfTranslatorScanPolicy === 'skip'}
          onChange={(e) => save({ pdfTranslatorScanPolicy: e.target.checked ? 'skip' : 'fail' })}
        />
        {t('settings.pdf.switch.skipScan')}
      </label>
    </div>
  );
}

function ClassicOptions({ cfg, save }: Props) {
  const { t } = useTexts();
  return (
    <div className="settings-card">
      <label className="field">
        <span>{t('settings.pdf.customFont')}</span>
        <input
          defaultValue={typeof cfg.pdfTranslatorCustomFont === 'string' ? cfg.pdfTranslatorCustomFont : ''}
          onBlur={(e) => save({ pdfTranslatorCustomFont: e.target.value })}
        />
      </label>
    </div>
  );
}

interface AssetsStatus {
  ready?: boolean;
  detail?: string;
}

function Assets() {
  const { t } = useTexts();
  const notify = useNotify();
  const status = useLoad(() => call('PDFTranslatorAssetsStatus') as Promise<AssetsStatus>);
  const ensure = () =>
    call('PDFTranslatorEnsureAssets')
      .catch((err) => notify('error', errorText(err, t)))
      .finally(status.reload);
  return (
    <div className="settings-card">
      <div className="settings-row">
        <span className="muted">{t('settings.pdf.assets')}</span>
        <span>{status.value ? (status.value.ready ? t('settings.pdf.assetsReady') : (status.value.detail ?? t('settings.pdf.assetsMissing'))) : status.error}</span>
      </div>
      <div className="field-row">
        <button className="btn" onClick={ensure}>
          {t('settings.pdf.assetsEnsure')}
        </button>
        <button className="btn" onClick={status.reload}>
          {t('settings.pdf.assetsRefresh')}
        </button>
      </div>
    </div>
  );
}

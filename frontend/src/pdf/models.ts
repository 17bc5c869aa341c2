// The translation model catalogue as the PDF pane uses it: the native calls it makes and the
// shape of their answers, kept in this one module.
import type { Call } from '../bridge';
import type { Translate } from '../i18n';

export interface TranslationModelCatalog {
  models: string[];
  defaultModel: string;
  custom: boolean;
}

// Window events after which the catalogue may have changed.
export const kCatalogReloadEvents = ['velmdoc:agent-updated', 'velmdoc:config-updated'] as const;

// A catalogue from whatever the bridge answered; null when it has the wrong shape.
export function asCatalog(value: unknown): TranslationModelCatalog | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.models)) return null;
  const models = v.models.filter((m): m is string => typeof m === 'string' && m !== '');
  return {
    models,
    defaultModel: typeof v.defaultModel === 'string' ? v.defaultModel : '',
    custom: v.custom === true,
  };
}

// The model the selector shows: the chosen one when the catalogue still offers it, else none
// (a model that disappeared cannot stay selected).
export function shownModel(catalog: TranslationModelCatalog | null): string {
  if (!catalog) return '';
  return catalog.models.includes(catalog.defaultModel) ? catalog.defaultModel : '';
}

export async function loadCatalog(call: Call, t: Translate): Promise<TranslationModelCatalog> {
  const catalog = asCatalog(await call('TranslationModels'));
  if (!catalog) throw new Error(t('pdf.model.badList'));
  return catalog;
}

export function selectModel(call: Call, model: string): Promise<unknown> {
  return call('SelectTranslationModel', model);
}

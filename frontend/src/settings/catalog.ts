// Preset model lists refreshed from a public model catalogue document, at most once an hour and
// without credentials; the lists taken from it are kept in local storage with their time. With no
// catalogue address (a build setting), or on any failure, the shipped lists stay.
import type { KeyValueStore } from '../app/storage';
import type { Fetch } from '../conversation/protocol';
import type { PresetModel } from './presets';

export const kCatalogKey = 'velmdoc:provider-catalog:v1';
export const kCatalogMaxAgeMs = 60 * 60 * 1000;
export const kCatalogTimeoutMs = 8_000;
export const kCatalogURL: string = import.meta.env?.VITE_VELMDOC_MODEL_CATALOG_URL ?? '';

export type CatalogModels = Record<string, PresetModel[]>;

const kNotChat = /embedding|realtime|audio|whisper|tts|dall-e/i;
const kDropped: Record<string, string[]> = { deepseek: ['deepseek-v4-flash', 'deepseek-v4-flash-vision-exp'] };

type Entry = Record<string, unknown>;
const isObject = (v: unknown): v is Entry => typeof v === 'object' && v !== null;

function usable(presetId: string, m: Entry): boolean {
  const id = m.id as string;
  const output = isObject(m.modalities) ? m.modalities.output : undefined;
  if (!Array.isArray(output) || !output.includes('text')) return false;
  if (m.status === 'deprecated' || m.status === 'retired' || m.deprecated === true || m.retired === true) return false;
  return !kNotChat.test(id) && !(kDropped[presetId] ?? []).includes(id);
}

// One preset's models in the document, newest first, then by ID.
export function catalogModels(doc: unknown, presetId: string): PresetModel[] {
  const provider = isObject(doc) ? doc[presetId] : undefined;
  const models = isObject(provider) ? provider.models : undefined;
  if (!isObject(models)) return [];
  return Object.values(models)
    .filter((m): m is Entry => isObject(m) && typeof m.id === 'string' && m.id !== '')
    .filter((m) => usable(presetId, m))
    .map((m) => ({
      id: m.id as string,
      name: typeof m.name === 'string' && m.name ? m.name : (m.id as string),
      toolCalls: m.tool_call === true,
      released: typeof m.release_date === 'string' ? m.release_date : '',
    }))
    .sort((a, b) => (a.released === b.released ? (a.id < b.id ? -1 : a.id > b.id ? 1 : 0) : a.released < b.released ? 1 : -1));
}

function cached(store: KeyValueStore): { time: number; models: CatalogModels } | null {
  try {
    const c = JSON.parse(store.get(kCatalogKey) ?? 'null');
    return isObject(c) && typeof c.time === 'number' && isObject(c.models) ? (c as { time: number; models: CatalogModels }) : null;
  } catch {
    return null;
  }
}

// The lists for `presetIds` (only those the document yields); null keeps the shipped lists.
export async function loadCatalog(store: KeyValueStore, fetchFn: Fetch, presetIds: string[], now: number, url = kCatalogURL): Promise<CatalogModels | null> {
  const kept = cached(store);
  if (kept && now - kept.time >= 0 && now - kept.time < kCatalogMaxAgeMs) return kept.models;
  if (!url) return null;
  try {
    const res = await fetchFn(url, { credentials: 'omit', signal: AbortSignal.timeout(kCatalogTimeoutMs) });
    if (!res.ok) return null;
    const doc: unknown = await res.json();
    const models: CatalogModels = {};
    for (const id of presetIds) {
      const list = catalogModels(doc, id);
      if (list.length > 0) models[id] = list;
    }
    store.set(kCatalogKey, JSON.stringify({ time: now, models }));
    return models;
  } catch {
    return null;
  }
}

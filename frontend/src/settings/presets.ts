// Provider presets of the models section and what choosing one does to the record being edited.
// The model lists are a shipped snapshot until a catalogue refresh replaces them (catalog.ts).
import type { Config, ModelUse } from '../bridge/methods';

export interface PresetModel {
  id: string;
  name: string;
  toolCalls: boolean;
  released: string;
}

export interface Preset {
  // The display name is the catalogue's "settings.preset.<id>".
  id: string;
  host: string;
  agentPath?: string;
  translationPath?: string;
  defaultAgent?: string;
  defaultTranslation?: string;
  models: PresetModel[];
}

const m = (id: string, released: string, toolCalls = true): PresetModel => ({ id, name: id, toolCalls, released });

export const kPresets: Preset[] = [
  {
    id: 'deepseek', host: 'https://api.deepseek.com', agentPath: '/anthropic', translationPath: '/v1',
    defaultAgent: 'deepseek-v4-pro', defaultTranslation: 'deepseek-flash',
    models: [m('deepseek-v4-pro', '2026-04-01'), m('deepseek-flash', '2026-04-01')],
  },
  {
    id: 'zhipuai', host: 'https://open.bigmodel.cn', agentPath: '/api/anthropic',
    translationPath: '/api/paas/v4', defaultAgent: 'glm-5.3', defaultTranslation: 'glm-5.3-flash',
    models: [m('glm-5.3', '2026-03-01'), m('glm-5.3-flash', '2026-03-01')],
  },
  {
    id: 'moonshotai-cn', host: 'https://api.moonshot.cn', agentPath: '/anthropic', translationPath: '/v1',
    defaultAgent: 'kimi-k2.7-code', defaultTranslation: 'kimi-k3',
    models: [m('kimi-k2.7-code', '2026-02-01'), m('kimi-k3', '2026-05-01')],
  },
  {
    id: 'minimax-cn', host: 'https://api.minimaxi.com', agentPath: '/anthropic', translationPath: '/v1',
    defaultAgent: 'MiniMax-M3', defaultTranslation: 'MiniMax-M3.1-Flash',
    models: [m('MiniMax-M3', '2026-01-01'), m('MiniMax-M3.1-Flash', '2026-04-01')],
  },
  {
    id: 'alibaba-cn', host: 'https://dashscope.aliyuncs.com', agentPath: '/apps/anthropic',
    translationPath: '/compatible-mode/v1', defaultAgent: 'qwen3.8-max', defaultTranslation: 'qwen3.8-flash',
    models: [m('qwen3.8-max', '2026-04-01'), m('qwen3.8-flash', '2026-04-01')],
  },
  {
    id: 'volcengine', host: 'https://ark.cn-beijing.volces.com',
    agentPath: '/api/compatible', translationPath: '/api/v3', defaultAgent: 'deepseek-v4-1-flash-261017',
    defaultTranslation: 'doubao-1.5-pro-32k',
    models: [m('deepseek-v4-1-flash-261017', '2026-10-17'), m('doubao-1.5-pro-32k', '2025-01-22')],
  },
  { id: 'openai', host: 'https://api.openai.com', translationPath: '/v1', models: [m('gpt-5.2', '2026-01-01')] },
  { id: 'anthropic', host: 'https://api.anthropic.com', agentPath: '', models: [m('claude-sonnet-5', '2026-02-01')] },
  { id: 'siliconflow-cn', host: 'https://api.siliconflow.cn', translationPath: '/v1', models: [m('Qwen/Qwen3-32B', '2025-04-29')] },
  { id: 'openrouter', host: 'https://openrouter.ai', translationPath: '/api/v1', models: [m('openai/gpt-5.2', '2026-01-01')] },
];

let current: Preset[] = kPresets;

// The presets with their current model lists.
export const presets = (): Preset[] => current;

// Takes the refreshed lists; a preset the catalogue had nothing for keeps its shipped list.
export function applyCatalogModels(models: Record<string, PresetModel[]>): void {
  current = kPresets.map((p) => (models[p.id]?.length ? { ...p, models: models[p.id] } : p));
}

interface UseKeys {
  custom: string;
  base: string;
  key: string;
  model: string;
  models: string;
}

export const kUseKeys: Record<ModelUse, UseKeys> = {
  agent: { custom: 'agentCustom', base: 'agentBaseUrl', key: 'agentApiKey', model: 'agentModel', models: 'agentModels' },
  translation: {
    custom: 'translationCustom',
    base: 'translationBaseUrl',
    key: 'translationApiKey',
    model: 'translationModel',
    models: 'translationModels',
  },
};

export function presetBase(p: Preset, use: ModelUse): string | undefined {
  const path = use === 'agent' ? p.agentPath : p.translationPath;
  return path === undefined ? undefined : p.host + path;
}

// The preset's models for a use (the agent needs tool calls), its default first.
export function presetModels(p: Preset, use: ModelUse): string[] {
  const ids = p.models.filter((x) => use !== 'agent' || x.toolCalls).map((x) => x.id);
  const preferred = use === 'agent' ? p.defaultAgent : p.defaultTranslation;
  if (preferred && ids.includes(preferred)) return [preferred, ...ids.filter((id) => id !== preferred)];
  return ids;
}

export const presetsFor = (use: ModelUse): Preset[] =>
  current.filter((p) => presetBase(p, use) !== undefined && presetModels(p, use).length > 0);

const normalBase = (url: unknown): string => (typeof url === 'string' ? url.trim().replace(/\/+$/, '') : '');

export function matchingPreset(cfg: Config, use: ModelUse): Preset | undefined {
  const base = normalBase(cfg[kUseKeys[use].base]);
  if (base === '') return undefined;
  return presetsFor(use).find((p) => normalBase(presetBase(p, use)) === base);
}

// The agent's presets are the providers' Anthropic-style addresses.
export function applyPreset(cfg: Config, use: ModelUse, p: Preset): Config {
  const k = kUseKeys[use];
  const models = presetModels(p, use);
  const out = { ...cfg, [k.custom]: true, [k.base]: presetBase(p, use), [k.key]: '', [k.models]: models, [k.model]: models[0] ?? '' };
  return use === 'agent' ? { ...out, agentProtocol: 'anthropic' } : out;
}

// The wire protocol of the agent's custom service; records saved before the setting speak Anthropic.
export const agentProtocol = (cfg: Config): 'anthropic' | 'openai' =>
  cfg.agentProtocol === 'openai' ? 'openai' : 'anthropic';

const distinct = (list: string[]): string[] =>
  list.map((s) => s.trim()).filter((s, i, all) => s !== '' && all.indexOf(s) === i);

export const stringList = (value: unknown): string[] =>
  Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];

// Before saving: a use on a preset keeps its own list, or gets the preset's plus its default;
// the default stays when listed, else becomes the first entry.
export function prepareForSave(cfg: Config): Config {
  let out = { ...cfg };
  for (const use of ['agent', 'translation'] as ModelUse[]) {
    const k = kUseKeys[use];
    const preset = out[k.custom] === true ? matchingPreset(out, use) : undefined;
    if (!preset) continue;
    const stored = distinct(stringList(out[k.models]));
    const chosen = typeof out[k.model] === 'string' ? (out[k.model] as string).trim() : '';
    const list = stored.length > 0 ? stored : distinct([...presetModels(preset, use), chosen]);
    out = { ...out, [k.models]: list, [k.model]: list.includes(chosen) ? chosen : (list[0] ?? '') };
  }
  return out;
}

// Fetched IDs after the ones already listed, each once.
export const mergeModels = (existing: string[], fetched: string[]): string[] => distinct([...existing, ...fetched]);

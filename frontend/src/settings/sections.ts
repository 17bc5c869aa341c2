// The workspace's sections in their two groups, and the search over their names.
import type { SettingsSection } from '../app/navigation';
import type { Translate } from '../i18n';

export interface SectionEntry {
  id: SettingsSection;
  group: 'account' | 'settings';
}

export const kSections: SectionEntry[] = [
  { id: 'profile', group: 'account' },
  { id: 'wallet', group: 'account' },
  { id: 'usage', group: 'account' },
  { id: 'keys', group: 'account' },
  { id: 'models', group: 'settings' },
  { id: 'agent', group: 'settings' },
  { id: 'general', group: 'settings' },
  { id: 'pdf', group: 'settings' },
  { id: 'archived', group: 'settings' },
  { id: 'about', group: 'settings' },
];

export const sectionName = (id: SettingsSection, t: Translate): string => t(`settings.section.${id}`);

// Sections whose name contains the query, case-insensitively; all of them for an empty query.
export function searchSections(query: string, t: Translate): SectionEntry[] {
  const q = query.trim().toLowerCase();
  if (q === '') return kSections;
  return kSections.filter((s) => sectionName(s.id, t).toLowerCase().includes(q));
}

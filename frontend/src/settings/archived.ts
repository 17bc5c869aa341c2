// The archived conversations as the settings list shows them: newest first, with their project.
import type { Conversation } from '../conversation/thread';

export interface ArchivedEntry {
  id: string;
  title: string;
  project: string;
  updatedAt: number;
}

export function archivedEntries(conversations: Conversation[], projects: Array<{ id: string; title: string }>): ArchivedEntry[] {
  const titles = new Map(projects.map((p) => [p.id, p.title]));
  return conversations
    .filter((c) => c.archived)
    .sort((a, b) => b.updatedAt - a.updatedAt)
    .map((c) => ({ id: c.id, title: c.title, project: titles.get(c.projectId) ?? '', updatedAt: c.updatedAt }));
}

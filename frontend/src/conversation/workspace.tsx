// The research workspace's state: conversations and projects, the registered turn sources, and
// the turns that run. Screens read it through useWorkspace().
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { call, errorText, on } from '../bridge';
import { webStorage } from '../app/storage';
import { useTexts } from '../ui/context';
import { instanceId, ServiceClient } from './protocol';
import { serviceTurnSource } from './serviceSource';
import { useCLISources } from './cliSources';
import { frameBatcher } from './frameBatch';
import { buildPrompt, referencesOf } from './compose';
import {
  addContext,
  addPaths,
  applyToConversation,
  decidePermission,
  newAnswer,
  removeContext,
  type AddResult,
  type Conversation,
} from './thread';
import {
  onTurnSourcesChanged,
  registerTurnSource,
  turnSources,
  type ConversationContext,
  type PermissionMode,
  type TurnEvent,
  type TurnHandle,
  type TurnSource,
} from './turnSource';

export interface Project {
  id: string;
  title: string;
}

export interface SendOptions {
  text: string;
  sourceId: string;
  model: string;
  permissionMode: PermissionMode;
}

export interface Workspace {
  projects: Project[];
  conversations: Conversation[];
  sources: TurnSource[];
  capabilities: { commands: string[]; skills: string[]; mcpServers: string[] };
  running: (conversationId: string) => boolean;
  // A new conversation in the active project (or a new project), with the welcome pane's context.
  create(contexts: ConversationContext[], paths: string[]): Conversation;
  send(conversationId: string, opts: SendOptions): void;
  stop(conversationId: string): void;
  decide(conversationId: string, approvalId: string, decision: 'allow' | 'deny'): void;
  addContext(conversationId: string, ctx: ConversationContext): AddResult;
  addPaths(conversationId: string, paths: string[]): AddResult[];
  removeContext(conversationId: string, id: string): void;
  archive(conversationId: string, archived: boolean): void;
}

const WorkspaceContext = createContext<Workspace | null>(null);

export function useWorkspace(): Workspace {
  const w = useContext(WorkspaceContext);
  if (!w) throw new Error('useWorkspace outside WorkspaceProvider');
  return w;
}

const randomId = (prefix: string) => `${prefix}-${crypto.randomUUID()}`;
const titleOf = (text: string, fallback: string) => (text.trim() || fallback).slice(0, 60);

const kReconnectMs = 5_000;

// Registers the built-in agent as a turn source once its service answers; until then it asks
// again every few seconds, after install progress and when the window gains focus.
function useServiceSource(t: (key: string) => string, setCaps: (c: Workspace['capabilities']) => void) {
  useEffect(() => {
    let unregister = () => {};
    let connected = false;
    let cancelled = false;
    const connect = async () => {
      if (connected) return;
      try {
        const conn = await call('AgentConnection');
        if (cancelled || connected || !conn?.baseUrl) return;
        connected = true;
        const store = webStorage(window.localStorage);
        const client = new ServiceClient(conn, instanceId(store, () => crypto.randomUUID()), (u, i) => fetch(u, i), t);
        unregister = registerTurnSource(serviceTurnSource(client, conn.models, conn.defaultModel, t));
        const caps = await client.capabilities().catch(() => null);
        if (caps && !cancelled)
          setCaps({
            commands: caps.commands.map((c) => (typeof c === 'string' ? c : c.name)),
            skills: caps.skills.filter((s) => typeof s === 'string'),
            mcpServers: caps.mcpServers.filter((s) => typeof s === 'string'),
          });
      } catch {
        // Not running yet.
      }
    };
    void connect();
    const timer = window.setInterval(() => void connect(), kReconnectMs);
    const onFocus = () => void connect();
    window.addEventListener('focus', onFocus);
    const off = on('velmdoc:agent-progress', () => void connect());
    return () => {
      cancelled = true;
      window.clearInterval(timer);
      window.removeEventListener('focus', onFocus);
      off();
      unregister();
    };
  }, [t, setCaps]);
}

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const { t } = useTexts();
  const [projects, setProjects] = useState<Project[]>([]);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [sources, setSources] = useState<TurnSource[]>(turnSources);
  const [capabilities, setCapabilities] = useState<Workspace['capabilities']>({ commands: [], skills: [], mcpServers: [] });
  const [runningIds, setRunningIds] = useState<Set<string>>(new Set());
  const turns = useRef(new Map<string, TurnHandle>());
  const conversationsRef = useRef(conversations);
  conversationsRef.current = conversations;

  useEffect(() => onTurnSourcesChanged(() => setSources(turnSources())), []);
  useServiceSource(t, setCapabilities);
  useCLISources(t);

  const update = useCallback((id: string, change: (c: Conversation) => Conversation) => {
    setConversations((all) => all.map((c) => (c.id === id ? { ...change(c), updatedAt: Date.now() } : c)));
  }, []);

  const create = useCallback(
    (contexts: ConversationContext[], paths: string[]): Conversation => {
      let project = projects[0];
      if (!project) {
        project = { id: randomId('project'), title: t('conversation.defaultProject') };
        setProjects((p) => [project!, ...p]);
      }
      const conv: Conversation = {
        id: randomId('conv'),
        title: t('conversation.untitled'),
        projectId: project.id,
        archived: false,
        contexts,
        contextPaths: paths,
        sourceId: '',
        model: '',
        messages: [],
        updatedAt: Date.now(),
      };
      setConversations((all) => [conv, ...all]);
      conversationsRef.current = [conv, ...conversationsRef.current];
      return conv;
    },
    [projects, t],
  );

  const send = useCallback(
    (conversationId: string, opts: SendOptions) => {
      const conv = conversationsRef.current.find((c) => c.id === conversationId);
      const source = turnSources().find((s) => s.id === opts.sourceId);
      if (!conv || !source || turns.current.has(conversationId)) return;
      const references = referencesOf(conv.contexts);
      const userText = opts.text.trim() || t('conversation.defaultPrompt');
      const now = Date.now();
      const answerId = randomId('msg');
      const first = conv.messages.length === 0;
      update(conversationId, (c) => ({
        ...c,
        title: first ? titleOf(opts.text, t('conversation.defaultTitle')) : c.title,
        sourceId: source.id,
        model: opts.model,
        messages: [
          ...c.messages,
          { id: randomId('msg'), role: 'user', text: userText, blocks: [], status: 'done', notices: [], permissions: [], createdAt: now },
          newAnswer(answerId, now),
        ],
      }));
      const push = frameBatcher<TurnEvent>((events) => update(conversationId, (c) => applyToConversation(c, answerId, events)));
      const handle = source.start(
        {
          conversationId,
          turnId: randomId('turn'),
          prompt: buildPrompt(opts.text, references, t('conversation.defaultPrompt')),
          model: opts.model,
          permissionMode: opts.permissionMode,
          attachmentIds: [],
          contextPaths: conv.contextPaths,
          references,
          contexts: conv.contexts,
          sessionId: conv.sessionId,
        },
        push,
      );
      turns.current.set(conversationId, handle);
      setRunningIds((s) => new Set(s).add(conversationId));
      void handle.done.then(() => {
        turns.current.delete(conversationId);
        setRunningIds((s) => {
          const next = new Set(s);
          next.delete(conversationId);
          return next;
        });
      });
    },
    [t, update],
  );

  const workspace = useMemo<Workspace>(
    () => ({
      projects,
      conversations,
      sources,
      capabilities,
      running: (id) => runningIds.has(id),
      create,
      send,
      stop: (id) => void turns.current.get(id)?.cancel(),
      decide(conversationId, approvalId, decision) {
        update(conversationId, (c) => decidePermission(c, approvalId, decision));
        const handle = turns.current.get(conversationId);
        handle?.resolvePermission?.(approvalId, decision).catch((err) => {
          update(conversationId, (c) => ({
            ...c,
            messages: c.messages.map((m) => (m.permissions.some((p) => p.approvalId === approvalId) ? { ...m, notices: [...m.notices, errorText(err)] } : m)),
          }));
        });
      },
      addContext(conversationId, ctx) {
        const conv = conversationsRef.current.find((c) => c.id === conversationId);
        if (!conv) return { ok: false, reason: 'limit' };
        const result = addContext(conv, ctx);
        if (result.ok) update(conversationId, () => result.conversation);
        return result;
      },
      addPaths(conversationId, paths) {
        const conv = conversationsRef.current.find((c) => c.id === conversationId);
        if (!conv) return [];
        const result = addPaths(conv, paths);
        update(conversationId, () => result.conversation);
        return result.refused;
      },
      removeContext: (conversationId, id) => update(conversationId, (c) => removeContext(c, id)),
      archive: (conversationId, archived) => update(conversationId, (c) => ({ ...c, archived })),
    }),
    [projects, conversations, sources, capabilities, runningIds, create, send, update],
  );
  return <WorkspaceContext.Provider value={workspace}>{children}</WorkspaceContext.Provider>;
}

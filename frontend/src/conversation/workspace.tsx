// The research workspace's state: conversations and projects, the registered turn sources, and
// the turns that run. Screens read it through useWorkspace().
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { call, errorText, on } from '../bridge';
import { webStorage } from '../app/storage';
import type { AgentConnection } from '../agent/state';
import { useTexts } from '../ui/context';
import { instanceId, ServiceClient } from './protocol';
import { serviceTurnSource } from './serviceSource';
import { useCLISources } from './cliSources';
import { frameBatcher } from './frameBatch';
import {
  conversationOf,
  deleteConversation,
  kRefreshMs,
  mergeState,
  parseMessages,
  parseState,
  ResearchOutbox,
  writeConversation,
  writeMessage,
  writeProject,
} from './research';
import { buildPrompt, referencesOf } from './compose';
import {
  addContext,
  addPaths,
  applyEvent,
  applyToConversation,
  decidePermission,
  newAnswer,
  recordAnswers,
  removeContext,
  type AddResult,
  type Conversation,
  type Message,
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
  images: File[];
  sourceId: string;
  model: string;
  permissionMode: PermissionMode;
}

export interface Workspace {
  projects: Project[];
  conversations: Conversation[];
  sources: TurnSource[];
  // The runtime the user saved as their choice ('' until known): the composer starts with it.
  savedRuntime: string;
  capabilities: { commands: string[]; skills: string[]; mcpServers: string[] };
  running: (conversationId: string) => boolean;
  // A new conversation in the active project (or a new project), with the welcome pane's context.
  create(contexts: ConversationContext[], paths: string[]): Conversation;
  send(conversationId: string, opts: SendOptions): void;
  stop(conversationId: string): void;
  decide(conversationId: string, approvalId: string, decision: 'allow' | 'deny'): void;
  answer(conversationId: string, questionId: string, answers: Record<string, string>): void;
  addContext(conversationId: string, ctx: ConversationContext): AddResult;
  addPaths(conversationId: string, paths: string[]): AddResult[];
  removeContext(conversationId: string, id: string): void;
  archive(conversationId: string, archived: boolean): void;
  // Deletes the conversation here and in the service's records.
  remove(conversationId: string): void;
  // Whether the agent service answers, so its records can be read and written.
  connected: boolean;
  // Fetches the messages of a conversation the service listed.
  load(conversationId: string): void;
}

const WorkspaceContext = createContext<Workspace | null>(null);

export function useWorkspace(): Workspace {
  const w = useContext(WorkspaceContext);
  if (!w) throw new Error('useWorkspace outside WorkspaceProvider');
  return w;
}

// A status line on the conversation's latest answer (a failed approval or answer call).
function noteOnLastAnswer(c: Conversation, text: string): Conversation {
  const last = c.messages.length - 1;
  return { ...c, messages: c.messages.map((m, i) => (i === last ? { ...m, notices: [...m.notices, text] } : m)) };
}

const randomId = (prefix: string) => `${prefix}-${crypto.randomUUID()}`;
const titleOf = (text: string, fallback: string) => (text.trim() || fallback).slice(0, 60);

const kReconnectMs = 5_000;

// Registers the built-in agent as a turn source once its service answers, and follows it when it
// comes back elsewhere: a restart (new settings, a runtime installed, a crash relaunch) gives the
// service a new port and token. Asked every few seconds, after install progress and on focus.
function useServiceSource(
  t: (key: string) => string,
  setCaps: (c: Workspace['capabilities']) => void,
  setClient: (c: ServiceClient | null) => void,
) {
  useEffect(() => {
    let unregister = () => {};
    let current = '';
    let cancelled = false;
    const drop = () => {
      unregister();
      unregister = () => {};
      current = '';
      setClient(null);
    };
    const connect = async () => {
      let conn: AgentConnection | null = null;
      try {
        conn = await call('AgentConnection');
      } catch {
        conn = null; // not running (now)
      }
      if (cancelled) return;
      const key = conn?.baseUrl ? `${conn.baseUrl}\n${conn.token}` : '';
      if (key === current) return;
      drop();
      if (!conn || !key) return;
      current = key;
      const store = webStorage(window.localStorage);
      const client = new ServiceClient(conn, instanceId(store, () => crypto.randomUUID()), (u, i) => fetch(u, i), t);
      unregister = registerTurnSource(serviceTurnSource(client, conn.models, conn.defaultModel, t));
      setClient(client);
      const caps = await client.capabilities().catch(() => null);
      if (caps && !cancelled && current === key)
        setCaps({
          commands: caps.commands.map((c) => (typeof c === 'string' ? c : c.name)),
          skills: caps.skills.filter((s) => typeof s === 'string'),
          mcpServers: caps.mcpServers.filter((s) => typeof s === 'string'),
        });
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
      setClient(null);
    };
  }, [t, setCaps, setClient]);
}

// Sends queued writes, then takes the service's state: every few seconds, when the window gains
// focus and when the agent announces a change.
function useResearchSync(
  client: ServiceClient | null,
  outbox: ResearchOutbox,
  removed: Set<string>,
  setProjects: (f: (p: Project[]) => Project[]) => void,
  setConversations: (f: (c: Conversation[]) => Conversation[]) => void,
) {
  useEffect(() => {
    if (!client) return;
    const refresh = async () => {
      if (!(await outbox.flush())) return;
      try {
        const state = parseState(await client.research('state'));
        setProjects((p) => mergeState(p, state.projects));
        // A state read before a deletion went out may still list the conversation.
        setConversations((c) => mergeState(c, state.conversations.filter((x) => !removed.has(x.id))));
      } catch {
        // The next refresh tries again.
      }
    };
    void refresh();
    const timer = window.setInterval(() => void refresh(), kRefreshMs);
    const onRefresh = () => void refresh();
    window.addEventListener('focus', onRefresh);
    window.addEventListener('velmdoc:agent-updated', onRefresh);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener('focus', onRefresh);
      window.removeEventListener('velmdoc:agent-updated', onRefresh);
    };
  }, [client, outbox, removed, setProjects, setConversations]);
}

export function WorkspaceProvider({ children }: { children: ReactNode }) {
  const { t } = useTexts();
  const [projects, setProjects] = useState<Project[]>([]);
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [sources, setSources] = useState<TurnSource[]>(turnSources);
  const [savedRuntime, setSavedRuntime] = useState('');
  const [capabilities, setCapabilities] = useState<Workspace['capabilities']>({ commands: [], skills: [], mcpServers: [] });
  const [runningIds, setRunningIds] = useState<Set<string>>(new Set());
  const runningRef = useRef(runningIds);
  runningRef.current = runningIds;
  const turns = useRef(new Map<string, TurnHandle>());
  const loading = useRef(new Set<string>());
  const conversationsRef = useRef(conversations);
  conversationsRef.current = conversations;

  const [client, setClient] = useState<ServiceClient | null>(null);
  const clientRef = useRef(client);
  clientRef.current = client;
  const removed = useMemo(() => new Set<string>(), []);
  const outbox = useMemo(
    () =>
      new ResearchOutbox(
        webStorage(window.localStorage),
        (e) => {
          if (!clientRef.current) return Promise.reject(new Error('agent service not connected'));
          return clientRef.current.research(e.path, e.body, e.method);
        },
        // A conversation deleted elsewhere (another window, the service) is gone here too.
        (e) => {
          const id = conversationOf(e);
          if (!id) return;
          removed.add(id);
          setConversations((all) => all.filter((c) => c.id !== id));
        },
      ),
    [removed],
  );

  useEffect(() => onTurnSourcesChanged(() => setSources(turnSources())), []);
  useServiceSource(t, setCapabilities, setClient);
  useResearchSync(client, outbox, removed, setProjects, setConversations);
  useCLISources(t, setSavedRuntime);

  const update = useCallback((id: string, change: (c: Conversation) => Conversation) => {
    setConversations((all) => all.map((c) => (c.id === id ? { ...change(c), updatedAt: Date.now() } : c)));
  }, []);

  const create = useCallback(
    (contexts: ConversationContext[], paths: string[]): Conversation => {
      let project = projects[0];
      if (!project) {
        project = { id: randomId('project'), title: t('conversation.defaultProject') };
        setProjects((p) => [project!, ...p]);
        outbox.enqueue(writeProject(project));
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
      outbox.enqueue(writeConversation(conv));
      void outbox.flush();
      return conv;
    },
    [projects, t, outbox],
  );

  const send = useCallback(
    (conversationId: string, opts: SendOptions) => {
      const conv = conversationsRef.current.find((c) => c.id === conversationId);
      const source = turnSources().find((s) => s.id === opts.sourceId);
      if (!conv || !source || turns.current.has(conversationId) || runningRef.current.has(conversationId)) return;
      const references = referencesOf(conv.contexts);
      const userText = opts.text.trim() || t('conversation.defaultPrompt');
      const now = Date.now();
      const answerId = randomId('msg');
      const first = conv.messages.length === 0;
      const question: Message = { id: randomId('msg'), role: 'user', text: userText, blocks: [], status: 'done', notices: [], permissions: [], createdAt: now };
      const started: Conversation = {
        ...conv,
        title: first ? titleOf(opts.text, t('conversation.defaultTitle')) : conv.title,
        sourceId: source.id,
        model: opts.model,
        updatedAt: now,
      };
      update(conversationId, (c) => ({ ...c, title: started.title, sourceId: started.sourceId, model: started.model, messages: [...c.messages, question, newAnswer(answerId, now)] }));
      outbox.enqueue(writeConversation(started));
      outbox.enqueue(writeMessage(started, question));
      void outbox.flush();
      // The answer is also followed here, so its final form can be stored when the turn ends.
      let answer = newAnswer(answerId, now);
      let sessionId = conv.sessionId;
      const render = frameBatcher<TurnEvent>((events) => update(conversationId, (c) => applyToConversation(c, answerId, events)));
      const push = (e: TurnEvent) => {
        if (e.type === 'session') sessionId = e.sessionId || sessionId;
        else if (e.type === 'sessionReset') sessionId = undefined;
        else answer = applyEvent(answer, e);
        render(e);
        if (e.type !== 'end' && e.type !== 'error') return;
        outbox.enqueue(writeConversation({ ...started, sessionId, updatedAt: Date.now() }));
        outbox.enqueue(writeMessage(started, answer));
        void outbox.flush();
      };
      const finished = () => {
        turns.current.delete(conversationId);
        setRunningIds((s) => {
          const next = new Set(s);
          next.delete(conversationId);
          return next;
        });
      };
      setRunningIds((s) => new Set(s).add(conversationId));
      // Images go up first; the turn names them by their attachment ids.
      const uploads = opts.images.length > 0 && source.upload ? opts.images.map((f) => source.upload!(conversationId, f)) : [];
      void Promise.all(uploads)
        .then((attachmentIds) => {
          const handle = source.start(
            {
              conversationId,
              turnId: randomId('turn'),
              prompt: buildPrompt(opts.text, references, t('conversation.defaultPrompt')),
              model: opts.model,
              permissionMode: opts.permissionMode,
              attachmentIds,
              contextPaths: conv.contextPaths,
              references,
              contexts: conv.contexts,
              sessionId: conv.sessionId,
            },
            push,
          );
          turns.current.set(conversationId, handle);
          return handle.done;
        })
        .catch((err) => push({ type: 'error', message: errorText(err, t) }))
        .finally(finished);
    },
    [t, update, outbox],
  );

  const workspace = useMemo<Workspace>(
    () => ({
      projects,
      conversations,
      sources,
      savedRuntime,
      capabilities,
      running: (id) => runningIds.has(id),
      create,
      send,
      stop: (id) => void turns.current.get(id)?.cancel(),
      decide(conversationId, approvalId, decision) {
        update(conversationId, (c) => decidePermission(c, approvalId, decision));
        const handle = turns.current.get(conversationId);
        handle?.resolvePermission?.(approvalId, decision).catch((err) => update(conversationId, (c) => noteOnLastAnswer(c, errorText(err, t))));
      },
      answer(conversationId, questionId, answers) {
        update(conversationId, (c) => recordAnswers(c, questionId, answers));
        turns.current
          .get(conversationId)
          ?.answerQuestions?.(questionId, answers)
          .catch((err) => update(conversationId, (c) => noteOnLastAnswer(c, errorText(err, t))));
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
      archive(conversationId, archived) {
        const conv = conversationsRef.current.find((c) => c.id === conversationId);
        if (!conv) return;
        update(conversationId, (c) => ({ ...c, archived }));
        outbox.enqueue(writeConversation({ ...conv, archived }));
        void outbox.flush();
      },
      remove(conversationId) {
        if (turns.current.has(conversationId)) return;
        removed.add(conversationId);
        setConversations((all) => all.filter((c) => c.id !== conversationId));
        outbox.enqueue(deleteConversation(conversationId));
        void outbox.flush();
      },
      connected: client !== null,
      load(conversationId) {
        const conv = conversationsRef.current.find((c) => c.id === conversationId);
        if (!conv || conv.loaded !== false || !client || loading.current.has(conversationId)) return;
        loading.current.add(conversationId);
        client
          .research(`conversations/${encodeURIComponent(conversationId)}`)
          .then((raw) => update(conversationId, (c) => ({ ...c, messages: parseMessages(raw), loaded: true })))
          .catch(() => {})
          .finally(() => loading.current.delete(conversationId));
      },
    }),
    [projects, conversations, sources, savedRuntime, capabilities, runningIds, create, send, update, outbox, removed, client],
  );
  return <WorkspaceContext.Provider value={workspace}>{children}</WorkspaceContext.Provider>;
}

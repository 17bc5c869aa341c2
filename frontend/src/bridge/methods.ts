// Every bound method the page calls: name -> argument tuple and result. `call` takes only these
// names, and the build refuses a method the native registry does not bind, or one whose
// arguments differ from its binding (BoundMethods in bound.ts is generated from the registry).
import type { AgentRuntimeConfig } from '../agent/runtimes';
import type { AgentConnection, AgentRuntimeStatus } from '../agent/state';
import type { BoundMethods } from './bound';
import type { VaultOptions, ZoteroNoteTarget } from '../conversation/noteForm';

// A research note as the native side takes it.
export interface NoteInput {
  title: string;
  markdown: string;
  sourceId: string;
}

// The configuration record (its JSON keys as the native side writes them).
export interface Config {
  accessToken?: string;
  locale?: string;
  privacyPolicyAcceptedAt?: number;
  kestoApiUrl?: string;
  apiBaseURL?: string;
  [key: string]: unknown;
}

export interface AppInfo {
  name?: string;
  version?: string;
  buildTime?: string;
  description?: string;
}

// Console records of the account pages (gateway times are Unix seconds).
export interface WalletSummary {
  balance: number;
  frozenBalance: number;
  currency: string;
}
export interface LedgerItem {
  id: number;
  bizType: string;
  direction: string;
  amount: number;
  balanceAfter: number;
  currency: string;
  remark: string;
  createdAt: number;
}
export interface LedgerPage {
  list: LedgerItem[];
  total: number;
}
export interface ApiKeyItem {
  id: number;
  keyName: string;
  keyPrefix: string;
  status: number;
  lastUsedAt: number;
  createdAt: number;
}
export interface Product {
  id: number;
  productCode: string;
  name: string;
  description: string;
  price: number;
  currency: string;
}
export interface CreatedOrder {
  orderId: number;
  orderNo: string;
  totalAmount: number;
  currency: string;
  payMethod: string;
  payMode: string;
  payParams: string;
}
export interface OrderStatus {
  orderNo: string;
  paymentStatus: string;
  orderStatus: string;
}
export interface OrderItem {
  id: number;
  productName: string;
  amount: number;
  status: string;
  createdAt: number;
}
export interface UpdateCheck {
  currentVersion?: string;
  updateAvailable?: boolean;
  error?: string;
  release?: { version?: string; releaseNotes?: string; downloadUrl?: string; mandatory?: boolean };
}
export type ModelUse = 'agent' | 'translation';

type Method<Args extends unknown[], Result> = { args: Args; result: Result };
type JobOp = Method<[id: string], null>;

export interface Methods {
  GetConfig: Method<[], Config>;
  GetAppInfo: Method<[], AppInfo>;
  QuitApp: Method<[], null>;
  StartWindowMove: Method<[], null>;
  MinimiseWindow: Method<[], null>;
  ToggleMaximise: Method<[], null>;
  CloseWindow: Method<[], null>;
  RetryResources: Method<[], null>;
  EnterAnyway: Method<[], null>;
  OpenPDFFilesDialog: Method<[], string[] | null>;
  // {installed, skipped, cleanupWarnings?} and {feature, ready, slots}: read where they arrive.
  EnsureFeatureResources: Method<[feature: string], unknown>;
  FeatureResourcesStatus: Method<[feature: string], unknown>;
  // Job records are checked where they arrive (asJob, asJobs).
  PDFTranslatorListJobs: Method<[], unknown>;
  PDFTranslatorSubmit: Method<
    [sourcePath: string, sourceLanguage: string, targetLanguage: string, outputKinds: string[]],
    unknown
  >;
  PDFTranslatorCancel: JobOp;
  PDFTranslatorResume: JobOp;
  PDFTranslatorRetry: JobOp;
  PDFTranslatorDelete: JobOp;
  PDFTranslatorOpenJobDir: JobOp;
  // The path of the copy in Downloads.
  PDFTranslatorOpenResult: Method<[id: string, kind: 'translated' | 'bilingual'], string>;
  // The catalogue is checked where it arrives (asCatalog).
  TranslationModels: Method<[], unknown>;
  SelectTranslationModel: Method<[model: string], null>;
  SaveConfig: Method<[config: Config], null>;
  OpenURL: Method<[url: string], null>;
  // Sign-in: the browser flows stay pending until the flow ends.
  StartKESTOLogin: Method<[], null>;
  StartGoogleLogin: Method<[], null>;
  EmailLogin: Method<[email: string, password: string], null>;
  SendEmailCode: Method<[email: string], null>;
  RegisterEmail: Method<[email: string, password: string, code: string], null>;
  LogoutKESTO: Method<[], null>;
  // The profile record is read where it arrives (accountName).
  GetKESTOProfile: Method<[], unknown>;
  // The built-in agent; statuses are checked where they arrive (asAgentStatus).
  AgentStatus: Method<[], AgentRuntimeStatus>;
  CheckAgent: Method<[], AgentRuntimeStatus>;
  InitializeAgent: Method<[], AgentRuntimeStatus>;
  UpdateAgent: Method<[], AgentRuntimeStatus>;
  AgentConnection: Method<[], AgentConnection>;
  AgentModels: Method<[], { models: string[]; defaultModel: string }>;
  AgentImportMCP: Method<[], string[]>;
  AgentRegisterZoteroMCP: Method<[port: number], string>;
  // The runtime choice and the user's own command-line agents; a turn's events arrive as
  // "velmdoc:cli-agent-event:<turnId>".
  GetAgentRuntimes: Method<[], AgentRuntimeConfig>;
  SetAgentRuntime: Method<[id: string], null>;
  RunCLIAgentTurn: Method<
    [turnId: string, runtime: string, prompt: string, conversationId: string, projectId: string, sessionId: string],
    null
  >;
  CancelCLIAgentTurn: Method<[turnId: string], null>;
  AgentSelectContext: Method<[directoryMode: boolean], string[]>;
  AgentOpenSkills: Method<[], null>;
  // Settings workspace.
  GetKESTOSessionState: Method<[], unknown>;
  GetKESTOWalletSummary: Method<[], WalletSummary>;
  GetKESTOWalletLedger: Method<[page: number, pageSize: number], LedgerPage>;
  GetKESTOApiKeys: Method<[], ApiKeyItem[]>;
  CreateKESTOApiKey: Method<[name: string], string>;
  DeleteKESTOApiKey: Method<[keyId: number], null>;
  GetKESTOProducts: Method<[], Product[]>;
  CreateKESTOOrder: Method<[productId: number, payMethod: string], CreatedOrder>;
  QueryKESTOOrder: Method<[orderId: number], OrderStatus>;
  PollKESTOOrderUntilPaid: Method<[orderId: number], OrderStatus>;
  GetKESTOOrders: Method<[], OrderItem[]>;
  ListCustomModels: Method<[config: Config, use: ModelUse], string[]>;
  TestModelConnection: Method<[config: Config, use: ModelUse], null>;
  // The notice is empty when the agent took the new settings.
  SaveModelSettings: Method<[config: Config], string>;
  RevisionListKESTOModels: Method<[], { modelKey: string; displayName: string; providerTypes: string[] }[]>;
  PDFTranslatorAssetsStatus: Method<[], unknown>;
  PDFTranslatorEnsureAssets: Method<[], null>;
  CheckForUpdate: Method<[], UpdateCheck>;
  InstallUpdate: Method<[], null>;
  // Research notes into Obsidian and Zotero.
  GetObsidianVaultOptions: Method<[], VaultOptions>;
  GetObsidianVault: Method<[], string>;
  ChooseObsidianVault: Method<[], string>;
  SaveObsidianNote: Method<[note: NoteInput], { path: string; url: string }>;
  SaveObsidianNoteToVault: Method<[note: NoteInput, vault: string], { path: string; url: string }>;
  GetZoteroNoteTarget: Method<[], ZoteroNoteTarget>;
  SaveZoteroNote: Method<[note: NoteInput, target: ZoteroNoteTarget], { key: string; url: string; [k: string]: unknown }>;
}

export type MethodName = keyof Methods;
export type Args<K extends MethodName> = Methods[K]['args'];
export type Result<K extends MethodName> = Methods[K]['result'];

// A page method agrees with its binding when the arguments it sends fit the bound parameters
// (count and JSON types) and the bound result fits the result it expects. A bound result of
// `unknown` is a record whose shape only the page names.
export type Agrees<Page extends Method<unknown[], unknown>, Bound> = Bound extends {
  args: infer BoundArgs;
  result: infer BoundResult;
}
  ? [Page['args']] extends [BoundArgs]
    ? unknown extends BoundResult
      ? true
      : [BoundResult] extends [Page['result']]
        ? true
        : false
    : false
  : false;

// The page methods that disagree with (or are missing from) the registry.
export type Disagreeing<Page, Bound> = {
  [K in keyof Page & string]: Page[K] extends Method<unknown[], unknown>
    ? `App.${K}` extends keyof Bound
      ? Agrees<Page[K], Bound[`App.${K}`]> extends true
        ? never
        : K
      : K
    : K;
}[keyof Page & string];

// Fails to compile, naming each method, when the page and the registry disagree.
type Unbound = Disagreeing<Methods, BoundMethods>;
export const kPageMethodsAreBound: [Unbound] extends [never]
  ? true
  : `not bound as the page calls it: ${Unbound}` = true;

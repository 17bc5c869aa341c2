// The message box with its context chips, add-context menu, agent/model/permission choice and
// send (or stop) button. Used by the welcome pane and the conversation pane.
import { useEffect, useState } from 'react';
import { errorText } from '../bridge';
import { useNotify, useTexts } from '../ui/context';
import { Icon } from '../ui/Icon';
import { usePopover } from '../ui/usePopover';
import { acceptImages, canSend } from './compose';
import { resolveChoice, type ContextChoice } from './contextActions';
import type { AddResult } from './thread';
import { preferredSource, type ConversationContext, type PermissionMode } from './turnSource';
import { useWorkspace, type SendOptions } from './workspace';

export interface ComposerProps {
  placeholder: string;
  contexts: ConversationContext[];
  paths: string[];
  busy: boolean;
  onAddContext(ctx: ConversationContext): AddResult;
  onAddPaths(paths: string[]): AddResult[];
  onRemoveContext(id: string): void;
  onSend(opts: SendOptions): void;
  onStop?(): void;
}

const baseName = (p: string) => p.replace(/\/+$/, '').split('/').pop() || p;

export function Composer(props: ComposerProps) {
  const { t } = useTexts();
  const notify = useNotify();
  // The agents to choose from and what they offer as context.
  const { sources, savedRuntime, capabilities } = useWorkspace();
  const menu = usePopover<HTMLDivElement>();
  const [text, setText] = useState('');
  const [sourceId, setSourceId] = useState('');
  const [model, setModel] = useState('');
  const [mode, setMode] = useState<PermissionMode>('manual');
  const [images, setImages] = useState<File[]>([]);
  const source = sources.find((s) => s.id === sourceId) ?? preferredSource(sources, savedRuntime);
  useEffect(() => {
    if (source && !source.models.includes(model)) setModel(source.defaultModel || source.models[0] || '');
  }, [source, model]);

  const refused = (r: AddResult) => {
    if (!r.ok) notify('info', t(r.reason === 'duplicate' ? 'conversation.duplicateContext' : 'conversation.contextLimit'));
  };
  const choose = async (choice: ContextChoice) => {
    menu.setOpen(false);
    try {
      const outcome = await resolveChoice(choice, t);
      if ('message' in outcome) return notify('error', outcome.message);
      outcome.contexts.forEach((c) => refused(props.onAddContext(c)));
      if (outcome.paths.length > 0) props.onAddPaths(outcome.paths).forEach(refused);
    } catch (err) {
      notify('error', errorText(err, t));
    }
  };
  const sendable = canSend({
    text,
    contextCount: props.contexts.length + props.paths.length,
    connected: !!source,
    model,
    busy: props.busy,
  });
  const send = () => {
    if (!sendable || !source) return;
    props.onSend({ text, images: source.upload ? images : [], sourceId: source.id, model, permissionMode: mode });
    setText('');
    setImages([]);
  };
  const group = (label: string, kind: 'command' | 'skill' | 'mcp', names: string[]) => (
    <div className="menu-group">
      <div className="section-label">{label}</div>
      {names.length === 0 && <div className="menu-item muted">{t('conversation.contextMenu.none')}</div>}
      {names.map((name) => (
        <button key={name} role="menuitem" className="menu-item" onClick={() => void choose({ kind, name })}>
          {name}
        </button>
      ))}
    </div>
  );

  return (
    <div className="composer">
      {(props.contexts.length > 0 || props.paths.length > 0 || images.length > 0) && (
        <div className="context-chips">
          {props.contexts.map((c) => (
            <span key={c.id} className="tag context-chip" data-context-kind={c.kind} title={c.uri}>
              {c.title}
              <button aria-label={t('conversation.removeContext')} onClick={() => props.onRemoveContext(c.id)}>×</button>
            </span>
          ))}
          {images.map((f, i) => (
            <span key={`${f.name}-${i}`} className="tag context-chip" data-context-kind="image">
              {f.name}
              <button aria-label={t('conversation.removeContext')} onClick={() => setImages((all) => all.filter((x) => x !== f))}>×</button>
            </span>
          ))}
          {props.paths.map((p) => (
            <span key={p} className="tag context-chip" data-context-kind="path" title={p}>
              {baseName(p)}
            </span>
          ))}
        </div>
      )}
      <textarea
        className="composer-input"
        value={text}
        placeholder={props.placeholder}
        aria-label={props.placeholder}
        rows={3}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
            e.preventDefault();
            send();
          }
        }}
      />
      <div className="composer-bar">
        <div className="popover-anchor" ref={menu.ref}>
          <button className="icon-btn" aria-label={t('conversation.addContext')} title={t('conversation.addContext')} onClick={() => menu.setOpen((v) => !v)}>
            <Icon name="plus" />
          </button>
          {menu.open && (
            <div className="popover context-menu" role="menu">
              <button role="menuitem" className="menu-item" onClick={() => void choose({ kind: 'zotero' })}>{t('conversation.contextMenu.zotero')}</button>
              <button role="menuitem" className="menu-item" onClick={() => void choose({ kind: 'obsidian' })}>{t('conversation.contextMenu.obsidian')}</button>
              <button role="menuitem" className="menu-item" onClick={() => void choose({ kind: 'files' })}>{t('conversation.contextMenu.files')}</button>
              <button role="menuitem" className="menu-item" onClick={() => void choose({ kind: 'folders' })}>{t('conversation.contextMenu.folders')}</button>
              {group(t('conversation.contextMenu.commands'), 'command', capabilities.commands)}
              {group(t('conversation.contextMenu.skills'), 'skill', capabilities.skills)}
              {group(t('conversation.contextMenu.mcp'), 'mcp', capabilities.mcpServers)}
            </div>
          )}
        </div>
        {source?.upload && (
          <label className="icon-btn" title={t('conversation.addImages')}>
            <Icon name="image" />
            <input
              type="file"
              hidden
              multiple
              accept="image/png,image/jpeg,image/webp,image/gif"
              aria-label={t('conversation.addImages')}
              onChange={(e) => {
                const { kept, refused } = acceptImages(images, [...(e.target.files ?? [])]);
                setImages(kept);
                if (refused.length > 0) notify('info', t('conversation.imagesRefused'));
                e.target.value = '';
              }}
            />
          </label>
        )}
        {sources.length > 1 && (
          <select aria-label={t('conversation.source')} value={source?.id ?? ''} onChange={(e) => setSourceId(e.target.value)}>
            {sources.map((s) => (
              <option key={s.id} value={s.id}>{s.label}</option>
            ))}
          </select>
        )}
        {source && (
          <select aria-label={t('conversation.model')} value={model} onChange={(e) => setModel(e.target.value)}>
            {source.models.map((m) => (
              <option key={m} value={m}>{m}</option>
            ))}
          </select>
        )}
        {source && source.permissionModes.length > 0 && (
          <select aria-label={t('conversation.permissionMode')} value={mode} onChange={(e) => setMode(e.target.value as PermissionMode)}>
            {source.permissionModes.map((m) => (
              <option key={m} value={m}>{t(`conversation.modes.${m}`)}</option>
            ))}
          </select>
        )}
        {!source && <span className="muted small">{t('conversation.noSource')}</span>}
        <span className="spacer" />
        {props.busy && props.onStop ? (
          <button className="btn" onClick={props.onStop}>{t('conversation.stop')}</button>
        ) : (
          <button className="btn primary composer-send" disabled={!sendable} onClick={send}>
            {t('conversation.send')}
          </button>
        )}
      </div>
    </div>
  );
}

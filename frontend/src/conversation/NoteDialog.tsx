// "Save research note": an answer into an Obsidian vault or as a Zotero child note.
import { useEffect, useState } from 'react';
import { call, errorText, inDesktopWindow } from '../bridge';
import { useTexts } from '../ui/context';
import {
  canSaveNote,
  hasTarget,
  kMaxNoteTitle,
  noteOf,
  vaultLabels,
  type NoteForm,
  type VaultOptions,
} from './noteForm';

export function NoteDialog(props: {
  conversationId: string;
  messageId: string;
  title: string;
  markdown: string;
  onClose(): void;
}) {
  const { t } = useTexts();
  const [form, setForm] = useState<NoteForm>({
    destination: '',
    title: props.title.slice(0, kMaxNoteTitle),
    markdown: props.markdown,
    vault: '',
    target: null,
  });
  const [vaults, setVaults] = useState<VaultOptions | null>(null);
  const [error, setError] = useState('');
  const [saved, setSaved] = useState<{ path: string; url: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (change: Partial<NoteForm>) => setForm((f) => ({ ...f, ...change }));

  useEffect(() => {
    if (form.destination !== 'obsidian' || vaults) return;
    call('GetObsidianVaultOptions')
      .then((o) => {
        setVaults(o);
        setForm((f) => ({ ...f, vault: f.vault || o.selected }));
      })
      .catch((err) => setError(errorText(err, t)));
  }, [form.destination, vaults]);

  const chooseVault = async () => {
    try {
      const path = await call('ChooseObsidianVault');
      if (!path) return;
      setVaults(await call('GetObsidianVaultOptions'));
      set({ vault: path });
    } catch (err) {
      setError(errorText(err, t));
    }
  };
  const readTarget = async () => {
    setError('');
    try {
      const target = await call('GetZoteroNoteTarget');
      set({ target });
      if (!hasTarget(target)) setError(t('conversation.zoteroNoItem'));
    } catch (err) {
      setError(errorText(err, t));
    }
  };
  const save = async () => {
    setError('');
    setSaving(true);
    try {
      const note = noteOf(form, props.conversationId, props.messageId);
      const result =
        form.destination === 'obsidian'
          ? await call('SaveObsidianNoteToVault', note, form.vault)
          : await call('SaveZoteroNote', note, form.target!);
      // Obsidian answers the file's path, Zotero the new note's key.
      const answer = result as { path?: string; key?: string; url: string };
      setSaved({ path: answer.path ?? answer.key ?? '', url: answer.url });
    } catch (err) {
      setError(errorText(err, t));
    } finally {
      setSaving(false);
    }
  };

  const labels = vaultLabels(vaults?.vaults ?? []);
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal note-dialog" role="dialog" aria-modal="true" aria-label={t('conversation.note.title')}>
        <h3>{t('conversation.note.title')}</h3>
        <div className="note-destinations" role="group" aria-label={t('conversation.note.destination')}>
          {(['obsidian', 'zotero'] as const).map((d) => (
            <button
              key={d}
              className={`btn ${form.destination === d ? 'primary' : ''}`}
              aria-pressed={form.destination === d}
              onClick={() => (set({ destination: d }), setError(''), setSaved(null))}
            >
              {d === 'obsidian' ? 'Obsidian' : 'Zotero'}
            </button>
          ))}
        </div>
        {form.destination === 'obsidian' && (
          <div className="note-row">
            <label>
              {t('conversation.note.vault')}
              {labels.length === 0 ? (
                <span className="muted"> {t('conversation.note.noVaults')}</span>
              ) : (
                <select aria-label={t('conversation.note.vault')} value={form.vault} onChange={(e) => set({ vault: e.target.value })}>
                  {/* A typed path (or none yet) is shown as it is. */}
                  {!labels.some((v) => v.path === form.vault) && <option value={form.vault}>{form.vault}</option>}
                  {labels.map((v) => (
                    <option key={v.path} value={v.path}>{v.label}</option>
                  ))}
                </select>
              )}
            </label>
            {inDesktopWindow && (
              <button className="btn" onClick={() => void chooseVault()}>{t('conversation.note.chooseVault')}</button>
            )}
          </div>
        )}
        {form.destination === 'obsidian' && !inDesktopWindow && (
          // A browser has no folder picker for this machine: the path is typed and checked on saving.
          <label className="note-field">
            {t('conversation.note.vaultPath')}
            <input
              value={form.vault}
              placeholder="/home/…/Obsidian"
              spellCheck={false}
              onChange={(e) => set({ vault: e.target.value })}
            />
          </label>
        )}
        {form.destination === 'zotero' && (
          <div className="note-row">
            <button className="btn" onClick={() => void readTarget()}>{t('conversation.note.readZotero')}</button>
            {hasTarget(form.target) && (
              <span className="note-target">{t('conversation.note.zoteroChild').replace('{title}', form.target.title || form.target.itemKey)}</span>
            )}
          </div>
        )}
        <label className="note-field">
          {t('conversation.note.noteTitle')}
          <input value={form.title} maxLength={kMaxNoteTitle} onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label className="note-field">
          {t('conversation.note.content')}
          <textarea rows={10} value={form.markdown} onChange={(e) => set({ markdown: e.target.value })} />
        </label>
        {error && <p className="error-text" role="alert">{error}</p>}
        {saved && (
          <p className="note-saved">
            {t('conversation.note.saved').replace('{path}', saved.path)}{' '}
            <a href="#" onClick={(e) => (e.preventDefault(), void call('OpenURL', saved.url))}>{t('conversation.note.open')}</a>
          </p>
        )}
        <div className="modal-actions">
          <button className="btn" onClick={props.onClose}>{t('conversation.note.cancel')}</button>
          <button className="btn primary" disabled={!canSaveNote(form) || saving} onClick={() => void save()}>
            {t('conversation.note.save')}
          </button>
        </div>
      </div>
    </div>
  );
}

// The documentation shipped inside the application (the project README), read offline: it is
// loaded only when asked for.
import { useEffect, useState } from 'react';
import { Markdown } from '../conversation/Markdown';
import { useTexts } from '../ui/context';

export function HelpDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTexts();
  const [text, setText] = useState('');
  useEffect(() => {
    let live = true;
    void import('../../../README.md?raw').then((m) => live && setText(m.default));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className="dialog help-dialog" role="dialog" aria-modal="true" aria-label={t('settings.about.help')} onClick={(e) => e.stopPropagation()}>
        <div className="settings-row">
          <h3>{t('settings.about.help')}</h3>
          <button className="btn" onClick={onClose}>
            {t('settings.about.close')}
          </button>
        </div>
        <div className="help-body markdown">{text && <Markdown text={text} />}</div>
      </div>
    </div>
  );
}

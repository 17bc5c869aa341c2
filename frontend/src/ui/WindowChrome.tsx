// The frameless window's own chrome: dragging by the title area, and minimise, maximise and
// close buttons. In a browser tab (serve mode) the tab has its own, so the buttons are left out.
import { useCallback, useMemo, type MouseEvent } from 'react';
import { call, errorText, inDesktopWindow } from '../bridge';
import { createTitleDrag } from '../app/titleDrag';
import { useNotify, useTexts } from './context';
import { Icon } from './Icon';

// Window operations; where the shell has no windows (serve mode) they do nothing.
type WindowMethod = 'StartWindowMove' | 'MinimiseWindow' | 'ToggleMaximise' | 'CloseWindow';

export function useWindowChrome() {
  const notify = useNotify();
  const { t } = useTexts();
  const windowCall = useCallback(
    (method: WindowMethod) => {
      call(method).catch((err) => notify('error', errorText(err, t)));
    },
    [notify, t],
  );
  const drag = useMemo(() => createTitleDrag(() => windowCall('StartWindowMove')), [windowCall]);
  const dragHandlers = {
    onMouseDown: (e: MouseEvent) => drag.down({ button: e.button, target: e.target as Element }),
    onMouseMove: (e: MouseEvent) => drag.move({ buttons: e.buttons }),
    onMouseUp: () => drag.up(),
  };
  return { windowCall, dragHandlers };
}

export function WindowControls({ className = '' }: { className?: string }) {
  const { t } = useTexts();
  const { windowCall } = useWindowChrome();
  if (!inDesktopWindow) return null;
  const buttons: Array<{ method: WindowMethod; icon: string; label: string }> = [
    { method: 'MinimiseWindow', icon: 'minimise', label: t('frame.minimise') },
    { method: 'ToggleMaximise', icon: 'maximise', label: t('frame.maximise') },
    { method: 'CloseWindow', icon: 'close', label: t('frame.close') },
  ];
  return (
    <div className={`window-controls ${className}`}>
      {buttons.map((b) => (
        <button
          key={b.method}
          className={`icon-btn window-btn ${b.method === 'CloseWindow' ? 'window-close' : ''}`}
          aria-label={b.label}
          title={b.label}
          onClick={() => windowCall(b.method)}
        >
          <Icon name={b.icon} size={16} />
        </button>
      ))}
    </div>
  );
}

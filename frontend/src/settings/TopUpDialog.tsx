// Buying points: a product and a pay method make an order; a QR order is shown as a code to
// scan, any other opens its payment page; either way the order is polled until paid.
import { useEffect, useRef, useState } from 'react';
import QRCode from 'qrcode';
import { call, errorText } from '../bridge';
import type { CreatedOrder } from '../bridge/methods';
import { useNotify, useTexts } from '../ui/context';
import { useLoad } from './useLoad';

export const kPayMethods = ['wechat_native', 'alipay_page'] as const;
const kQRSize = 200;

export function TopUpDialog({ onClose, onPaid }: { onClose: () => void; onPaid: () => void }) {
  const { t } = useTexts();
  const notify = useNotify();
  const products = useLoad(() => call('GetKESTOProducts'));
  const [productId, setProductId] = useState<number | null>(null);
  const [method, setMethod] = useState<string>(kPayMethods[0]);
  const [order, setOrder] = useState<CreatedOrder | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const chosen = productId ?? products.value?.[0]?.id ?? null;

  const create = () => {
    if (chosen === null) return;
    setBusy(true);
    setError('');
    call('CreateKESTOOrder', chosen, method)
      .then((o) => {
        setOrder(o);
        if (o.payMode !== 'qr') void call('OpenURL', o.payParams);
        // One poll per dialog: it ends paid, timed out or failed.
        return call('PollKESTOOrderUntilPaid', o.orderId).then(() => {
          notify('info', t('settings.topUp.paid'));
          onPaid();
        }, () => setError(t('settings.topUp.timeout')));
      })
      .catch((err) => setError(errorText(err, t)))
      .finally(() => setBusy(false));
  };

  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-label={t('settings.topUp.title')}>
        <h3>{t('settings.topUp.title')}</h3>
        {products.error && <p className="error-text">{products.error}</p>}
        {!order && products.value && (
          <>
            <div className="choice-list">
              {products.value.map((p) => (
                <label key={p.id} className={`choice ${p.id === chosen ? 'active' : ''}`}>
                  <input type="radio" name="product" checked={p.id === chosen} onChange={() => setProductId(p.id)} />
                  <strong>{p.name}</strong>
                  <span className="muted small">{p.description}</span>
                  <span>
                    {p.price.toFixed(2)} {p.currency}
                  </span>
                </label>
              ))}
            </div>
            <div className="choice-row">
              {kPayMethods.map((m) => (
                <label key={m} className="choice-inline">
                  <input type="radio" name="pay" checked={method === m} onChange={() => setMethod(m)} />
                  {t(`settings.topUp.method.${m}`)}
                </label>
              ))}
            </div>
            <button className="btn primary" disabled={busy || chosen === null} onClick={create}>
              {t('settings.topUp.create')}
            </button>
          </>
        )}
        {order && <OrderView order={order} />}
        {error && (
          <p className="error-text" role="alert">
            {error}
          </p>
        )}
        <button className="btn" onClick={onClose}>
          {t('settings.topUp.close')}
        </button>
      </div>
    </div>
  );
}

function OrderView({ order }: { order: CreatedOrder }) {
  const { t } = useTexts();
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (order.payMode === 'qr' && canvas.current) {
      void QRCode.toCanvas(canvas.current, order.payParams, { width: kQRSize, margin: 2 });
    }
  }, [order]);
  return (
    <div className="order-view">
      {order.payMode === 'qr' ? (
        <canvas ref={canvas} width={kQRSize} height={kQRSize} aria-label={t('settings.topUp.qr')} data-testid="pay-qr" />
      ) : (
        <p className="muted">{t('settings.topUp.pageOpened')}</p>
      )}
      <p>
        {t('settings.topUp.amount')} <strong>{order.totalAmount.toFixed(2)}</strong> {order.currency}
      </p>
      <p className="muted small">
        {t('settings.topUp.orderNo')} {order.orderNo}
      </p>
      <p className="muted small">{t('settings.topUp.waiting')}</p>
    </div>
  );
}

// One bridge read a section shows: its value, its error text, and a reload.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../bridge';
import { useTexts } from '../ui/context';

export interface Loaded<T> {
  value: T | null;
  error: string;
  loading: boolean;
  reload: () => void;
}

export function useLoad<T>(read: () => Promise<T>, deps: unknown[] = []): Loaded<T> {
  const { t } = useTexts();
  const [value, setValue] = useState<T | null>(null);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const run = useCallback(read, deps);
  const reload = useCallback(() => {
    setLoading(true);
    run()
      .then((v) => {
        setValue(v);
        setError('');
      })
      .catch((err) => setError(errorText(err, t)))
      .finally(() => setLoading(false));
  }, [run, t]);
  useEffect(reload, [reload]);
  return { value, error, loading, reload };
}

// An answer's Markdown: GitHub tables and lists, code, and TeX formulas through KaTeX. While an
// answer streams, it is rendered in parts so each frame re-parses only the growing last part.
import { memo, useEffect, useRef, useState } from 'react';
import ReactMarkdown from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import 'katex/dist/katex.min.css';
import { markdownChunks } from './chunks';

const remarkPlugins = [remarkGfm, remarkMath];
const rehypePlugins = [rehypeKatex];
// A growing part longer than this is re-parsed when it grew by a tenth, or every quarter second.
const kCheapLength = 2000;
const kCatchUpMs = 250;

// Links open outside the page (the webview would otherwise navigate away).
const components = {
  a: ({ href, children }: { href?: string; children?: React.ReactNode }) => (
    <a href={href} target="_blank" rel="noreferrer">
      {children}
    </a>
  ),
};

const Part = memo(function Part({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
      {text}
    </ReactMarkdown>
  );
});

function GrowingPart({ text }: { text: string }) {
  const [shown, setShown] = useState(text);
  const parsedAt = useRef(0);
  useEffect(() => {
    if (text === shown) return;
    const show = () => {
      parsedAt.current = performance.now();
      setShown(text);
    };
    const due =
      text.length < kCheapLength ||
      !text.startsWith(shown) ||
      text.length - shown.length >= shown.length / 10 ||
      performance.now() - parsedAt.current >= kCatchUpMs;
    if (due) return show();
    const timer = window.setTimeout(show, kCatchUpMs);
    return () => window.clearTimeout(timer);
  }, [text, shown]);
  return <Part text={shown} />;
}

export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  if (!streaming)
    return (
      <div className="markdown">
        <Part text={text} />
      </div>
    );
  const parts = markdownChunks(text);
  return (
    <div className="markdown">
      {parts.map((p, i) => (i === parts.length - 1 ? <GrowingPart key={i} text={p} /> : <Part key={i} text={p} />))}
    </div>
  );
}

// Splits Markdown at blank lines that lie outside code fences and display math, so a streamed
// answer re-parses only its last part while earlier parts stay rendered.
export function markdownChunks(text: string): string[] {
  const chunks: string[] = [];
  let current: string[] = [];
  let fence = '';
  let math = false;
  for (const line of text.split('\n')) {
    const trimmed = line.trim();
    const opener = /^(`{3,}|~{3,})/.exec(trimmed)?.[1];
    if (fence && trimmed.startsWith(fence)) fence = '';
    else if (!fence && opener) fence = opener;
    else if (!fence && trimmed === '$$') math = !math;
    if (trimmed === '' && !fence && !math && current.length > 0) {
      chunks.push(current.join('\n'));
      current = [];
      continue;
    }
    if (trimmed === '' && current.length === 0) continue;
    current.push(line);
  }
  if (current.length > 0) chunks.push(current.join('\n'));
  return chunks;
}

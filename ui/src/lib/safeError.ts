// Console-safe descriptions of errors: never the request's headers, body or the token.
import { isAxiosError } from 'axios';

/** A short text naming the failure's kind, status, code and message only. */
export function describeError(error: unknown): string {
  if (isAxiosError(error)) {
    const parts = [error.code ?? 'HTTP error'];
    if (error.response) parts.push(`status ${error.response.status}`);
    const method = error.config?.method?.toUpperCase();
    const url = error.config?.url?.split('?')[0];
    if (method && url) parts.push(`${method} ${url}`);
    return parts.join(' ');
  }
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  if (error && typeof error === 'object') {
    const { code, message } = error as { code?: unknown; message?: unknown };
    if (code !== undefined || message !== undefined) return `code ${String(code)}: ${String(message)}`;
  }
  return String(error);
}

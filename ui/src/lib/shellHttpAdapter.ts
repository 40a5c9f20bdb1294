// An axios adapter that sends through the shell's HTTP operation instead of the page's own stack,
// so service calls do not depend on the service accepting the window's origin.
import { AxiosError, AxiosHeaders, type AxiosAdapter, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { http, type HttpFailure } from '../platform/shell';
import { IpcError } from '../platform/transport';

function requestHeaders(config: InternalAxiosRequestConfig): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(AxiosHeaders.from(config.headers).toJSON())) {
    if (value !== undefined && value !== null) out[name] = String(value);
  }
  return out;
}

function bodyText(data: unknown): string | null {
  if (data === undefined || data === null) return null;
  return typeof data === 'string' ? data : JSON.stringify(data);
}

function timeoutError(config: InternalAxiosRequestConfig): AxiosError {
  return new AxiosError(`timeout of ${config.timeout}ms exceeded`, AxiosError.ECONNABORTED, config);
}

let requestCount = 0;

export const shellHttpAdapter: AxiosAdapter = (config) => {
  const url = new URL(config.url ?? '', config.baseURL ? `${config.baseURL.replace(/\/+$/, '')}/` : undefined);
  for (const [name, value] of Object.entries((config.params ?? {}) as Record<string, unknown>)) {
    if (value !== undefined && value !== null) url.searchParams.append(name, String(value));
  }
  const timeoutMs = config.timeout ?? 0;

  return new Promise<AxiosResponse>((resolve, reject) => {
    let settled = false;
    const finish = (fn: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn();
    };
    // The page keeps its own clock on the budget; the shell's limit is a back-stop.
    const timer = timeoutMs > 0 ? setTimeout(() => finish(() => reject(timeoutError(config))), timeoutMs) : undefined;
    const requestId = `fetch-${++requestCount}`;
    config.signal?.addEventListener?.('abort', () => {
      if (settled) return;
      // The shell's exchange ends too; its answer is not waited for.
      http.abort(requestId).catch(() => undefined);
      finish(() => reject(new AxiosError('canceled', AxiosError.ERR_CANCELED, config)));
    });

    http
      .fetch({
        url: url.toString(),
        method: (config.method ?? 'get').toUpperCase(),
        headers: requestHeaders(config),
        body: bodyText(config.data),
        timeoutMs,
        requestId,
      })
      .then((reply) => {
        // axios's own response transform parses the JSON text.
        const response: AxiosResponse = {
          data: reply.body,
          status: reply.status,
          statusText: reply.statusText,
          headers: AxiosHeaders.from(reply.headers),
          config,
          request: null,
        };
        const valid = config.validateStatus ? config.validateStatus(reply.status) : reply.status >= 200 && reply.status < 300;
        finish(() => {
          if (valid) resolve(response);
          else {
            const code = reply.status >= 500 ? AxiosError.ERR_BAD_RESPONSE : AxiosError.ERR_BAD_REQUEST;
            reject(new AxiosError(`Request failed with status code ${reply.status}`, code, config, null, response));
          }
        });
      })
      .catch((error: unknown) => {
        const failure = error instanceof IpcError ? (error.value as Partial<HttpFailure>) : undefined;
        finish(() => {
          if (failure?.kind === 'timeout') reject(timeoutError(config));
          else reject(new AxiosError(failure?.message ?? 'Network Error', AxiosError.ERR_NETWORK, config));
        });
      });
  });
};

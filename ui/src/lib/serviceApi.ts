// `serviceApi`: the interface's client of the service API. Adds the identity headers on every
// attempt, retries transport failures within one 30 s budget, unwraps the reply envelope and turns
// a refusal into an error. It shows nothing to the user; callers decide.
import axios, { isAxiosError, type AxiosAdapter, type AxiosInstance, type AxiosRequestConfig } from 'axios';
import axiosRetry, { exponentialDelay, isNetworkOrIdempotentRequestError, type IAxiosRetryConfig } from 'axios-retry';
import { API_BASE_URL } from './config';
import { describeError } from './safeError';
import { SettingsStore, type SignInRecord } from './settingsStore';
import { shellHttpAdapter } from './shellHttpAdapter';

export const SERVICE_TIME_BUDGET_MS = 30_000;
export const SERVICE_RETRIES = 3;

/** The service answered 2xx with a `code` other than "0"/"success". Never retried. */
export class ServiceRefusal extends Error {
  readonly code: unknown;
  constructor(code: unknown, message: unknown) {
    super(typeof message === 'string' ? message : `refused with code ${String(code)}`);
    this.name = 'ServiceRefusal';
    this.code = code;
  }
}

export type ServiceErrorKind = 'refusal' | 'network' | 'timeout' | 'http' | 'other';

/** Tells the errors of a call apart (network failure and time-out show "network-error"). */
export function serviceErrorKind(error: unknown): ServiceErrorKind {
  if (error instanceof ServiceRefusal) return 'refusal';
  if (isAxiosError(error)) {
    if (error.response) return 'http';
    if (error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT') return 'timeout';
    if (error.code === 'ERR_CANCELED') return 'other';
    return 'network';
  }
  return 'other';
}

const UNWRAPPED = Symbol('unwrapped');

interface Envelope {
  code?: unknown;
  message?: unknown;
  result?: unknown;
}

export interface ServiceApiOptions {
  baseURL?: string;
  /** Reads the sign-in record anew for each attempt. */
  getRecord?: () => Promise<SignInRecord | undefined>;
  /** Loads "/login" as a whole new page (no record stored). */
  loadLoginPage?: () => void;
  adapter?: AxiosAdapter;
}

export interface ServiceApi {
  get<T = unknown>(path: string, params?: Record<string, unknown>): Promise<T>;
  post<T = unknown>(path: string, body?: unknown, retry?: IAxiosRetryConfig): Promise<T>;
  readonly axios: AxiosInstance;
}

async function storedRecord(): Promise<SignInRecord | undefined> {
  return (await SettingsStore.getInstance()).getRequestToken();
}

export function createServiceApi(options: ServiceApiOptions = {}): ServiceApi {
  const getRecord = options.getRecord ?? storedRecord;
  const loadLoginPage = options.loadLoginPage ?? (() => window.location.assign('/login'));
  const instance = axios.create({
    baseURL: options.baseURL ?? API_BASE_URL,
    timeout: SERVICE_TIME_BUDGET_MS,
    adapter: options.adapter ?? shellHttpAdapter,
  });

  // Retry first: response interceptors run in the order they are added, so a refusal found by the
  // envelope step below is never seen by the retry rule.
  axiosRetry(instance, {
    retries: SERVICE_RETRIES,
    retryCondition: isNetworkOrIdempotentRequestError,
    retryDelay: (retryCount, error) => exponentialDelay(retryCount, error, 100),
    shouldResetTimeout: false,
    onMaxRetryTimesExceeded: (error, retryCount) => {
      console.error('onMaxRetryTimesExceeded', describeError(error), retryCount);
    },
  });

  instance.interceptors.request.use(async (config) => {
    const record = await getRecord();
    if (!record) loadLoginPage();
    const identity: Record<string, unknown> = {
      'x-user-id': record?.userId,
      'x-org-id': record?.orgId,
      'x-token': record?.token,
    };
    for (const [name, value] of Object.entries(identity)) {
      if (value === undefined || value === null || value === '') config.headers.delete(name);
      else config.headers.set(name, String(value));
    }
    if (config.data === undefined || config.data === null) config.headers.delete('Content-Type');
    else config.headers.set('Content-Type', 'application/json');
    return config;
  });

  instance.interceptors.response.use((response) => {
    // A retried attempt runs the whole chain itself; its already unwrapped answer passes the
    // outer chain's envelope step unchanged.
    if (UNWRAPPED in response) return response;
    const envelope = (response.data ?? {}) as Envelope;
    if (envelope.code === '0' || envelope.code === 'success') {
      return Object.assign({ ...response, data: envelope.result }, { [UNWRAPPED]: true });
    }
    throw new ServiceRefusal(envelope.code, envelope.message);
  });

  const join = (path: string) => (path.startsWith('/') ? path.slice(1) : path);

  return {
    axios: instance,
    async get<T>(path: string, params?: Record<string, unknown>): Promise<T> {
      const response = await instance.get(join(path), { params });
      return response.data as T;
    },
    async post<T>(path: string, body?: unknown, retry?: IAxiosRetryConfig): Promise<T> {
      const config: AxiosRequestConfig = retry ? { 'axios-retry': retry } : {};
      const response = await instance.post(join(path), body ?? {}, config);
      return response.data as T;
    },
  };
}

/** The client every feature uses. */
export const serviceApi = createServiceApi();

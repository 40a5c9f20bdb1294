// Starts the project's fake service in the test process (loopback, free port).
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const serverPath = resolve(here, '../../../tests/peers/fake-service/server.js');

export interface RunningService {
  base: string;
  close: () => Promise<void>;
  control: (route: string, body?: unknown, method?: string) => Promise<unknown>;
  log: () => Promise<{ method: string; path: string; headers: Record<string, string>; body: unknown }[]>;
}

export async function startFakeService(): Promise<RunningService> {
  const { start } = require(serverPath) as { start: (o?: { port?: number }) => Promise<{ port: number; close: () => Promise<void> }> };
  const service = await start({ port: 0 });
  const base = `http://127.0.0.1:${service.port}`;
  const control = async (route: string, body?: unknown, method = 'POST') => {
    const reply = await fetch(`${base}/__control/${route}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return reply.json();
  };
  return {
    base,
    close: service.close,
    control,
    log: () => control('log', undefined, 'GET') as ReturnType<RunningService['log']>,
  };
}

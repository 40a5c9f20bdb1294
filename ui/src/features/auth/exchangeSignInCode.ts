// The code exchange at the web site, and the checks a sign-in record passes before it is stored.
import { WEB_BASE_URL } from '../../lib/config';
import type { SignInRecord } from '../../lib/settingsStore';
import { http } from '../../platform/shell';
import { failureText, IpcError } from '../../platform/transport';

/** POST base + "/auth/code" with {code}; the reply object itself is the sign-in record. */
export async function exchangeSignInCode(code: string, base: string = WEB_BASE_URL): Promise<unknown> {
  try {
    const reply = await http.fetch({
      url: `${base}/auth/code`,
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code }),
      timeoutMs: 0,
    });
    if (reply.status < 200 || reply.status > 299) throw new Error('HTTP error! status: ' + reply.status);
    return JSON.parse(reply.body) as unknown;
  } catch (error) {
    const message = error instanceof IpcError ? failureText(error.value) : error instanceof Error ? error.message : String(error);
    console.error('Failed to post auth code:', message);
    throw error;
  }
}

// Space ids name files of the core, so they are held to a safe alphabet (the empty id is allowed).
const ORG_ID = /^[0-9A-Za-z_-]{0,64}$/;

/** The record when it carries text `userId`, `token` and a well-formed `orgId`; throws otherwise. */
export function checkSignInRecord(value: unknown): SignInRecord {
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('sign-in record is not an object');
  const record = value as Record<string, unknown>;
  if (typeof record.userId !== 'string' || record.userId === '') throw new Error('sign-in record without userId');
  if (typeof record.token !== 'string' || record.token === '') throw new Error('sign-in record without token');
  if (typeof record.orgId !== 'string' || !ORG_ID.test(record.orgId)) throw new Error('sign-in record with a bad orgId');
  return record as SignInRecord;
}

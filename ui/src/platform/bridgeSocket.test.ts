// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { decodeMessage, encodeMessage, replyOf } from './bridgeSocket';

const bytes = (text: string) => new TextEncoder().encode(text);
/** A message as the bridge sends it: the head's length, its JSON text, the body. */
const fromBridge = (head: string, body: Uint8Array): ArrayBuffer => {
  const h = bytes(head);
  const out = new Uint8Array(4 + h.length + body.length);
  new DataView(out.buffer).setUint32(0, h.length);
  out.set(h, 4);
  out.set(body, 4 + h.length);
  return out.buffer;
};

describe('the test bridge socket messages', () => {
  it('sends the head length first, then the head and the body as they are', () => {
    const body = new Uint8Array([0, 255, 1]);
    const message = encodeMessage({ call: 7, name: 'shell.fs.stat', headers: { 'content-type': 'application/octet-stream' } }, body);
    const headLength = new DataView(message.buffer).getUint32(0);
    expect(JSON.parse(new TextDecoder().decode(message.subarray(4, 4 + headLength)))).toEqual({ call: 7, name: 'shell.fs.stat', headers: { 'content-type': 'application/octet-stream' } });
    expect([...message.subarray(4 + headLength)]).toEqual([0, 255, 1]);
  });

  it.each([
    ['a JSON value', '{"reply":1,"status":200,"type":"application/json"}', bytes('{"a":"é"}'), { ok: true, kind: 'json', value: { a: 'é' } }],
    ['an empty body as null', '{"reply":1,"status":200,"type":"application/json"}', bytes(''), { ok: true, kind: 'json', value: null }],
    ['a failure object', '{"reply":1,"status":400,"type":"application/json"}', bytes('{"type":"InvalidInput","message":"bad"}'), { ok: false, value: { type: 'InvalidInput', message: 'bad' } }],
    ['raw bytes', '{"reply":1,"status":200,"type":"application/octet-stream"}', new Uint8Array([1, 2, 3]), { ok: true, kind: 'raw', bytes: new Uint8Array([1, 2, 3]) }],
    ['a raw failure as its text', '{"reply":1,"status":400,"type":"application/octet-stream"}', bytes('denied'), { ok: false, value: 'denied' }],
  ])('reads %s from a reply', (_what, head, body, reply) => {
    const message = decodeMessage(fromBridge(head, body));
    expect(message.head.reply).toBe(1);
    expect(replyOf(message.head, message.body)).toEqual(reply);
  });

  it('refuses a message whose head is longer than the message', () => {
    const broken = new Uint8Array([0, 0, 1, 0, 123, 125]);
    expect(() => decodeMessage(broken.buffer)).toThrow(/longer than the message/);
  });
});

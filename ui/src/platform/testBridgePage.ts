// Real-core suite build only (mode "test-bridge"): every call and the events go to the shell's test bridge
// over one WebSocket (bridgeSocket.ts). The suite puts the bridge's base and token into the tab's session
// storage before the page loads (with `keepCalls` false, the page keeps no log of its calls; with
// `timeCalls`, it keeps when each call left and was answered). The window-less shell has no dialogs,
// notifications or system browser, so those few desktop operations are answered here; the suite reads
// and drives them via `window.__tessoraBridge`.
import { BridgeSocket } from './bridgeSocket';
import { JsonText, setTransport, type IpcReply, type IpcRequest, type Transport } from './transport';

const SETTINGS_KEY = 'tessora-test-bridge';
/** Characters from which an encoded argument (the lists' store writes) is encoded in slices of the page's time. */
const LARGE_BODY = 256 * 1024;

export interface BridgeCall {
  name: string;
  args: unknown;
}

export interface CallTiming {
  name: string;
  start: number;
  end: number;
}

/** A copy of a call's arguments for `calls`; encoded text (the lists' store writes) is kept as it is, not copied. */
const logged = (args: Record<string, unknown>): Record<string, unknown> =>
  Object.fromEntries(Object.entries(args).map(([key, value]) => [key, value instanceof JsonText ? value : structuredClone(value)]));

export class DesktopStandIn implements Transport {
  readonly calls: BridgeCall[] = [];
  /** Answers of the next "shell.dialog.open" calls (null: cancelled). */
  readonly dialogAnswers: (string[] | null)[] = [];
  readonly notifications: { title: string; body: string }[] = [];
  readonly opened: string[] = [];
  readonly revealed: string[] = [];
  readonly drags: { items: string[]; icon: string }[] = [];
  /** Whether the event stream is open (the suite waits for it before driving the page). */
  eventsOpen = false;
  /** When each call left and was answered (page milliseconds), with `timeCalls`. */
  readonly timings: CallTiming[] = [];
  /** Calls held back by `hold`: name -> how many go through before the rest wait. */
  private readonly holds = new Map<string, number>();
  private held: (() => void)[] = [];

  /** `keepCalls` false: `calls` stays empty (the benchmarks' long runs, whose log would grow the page's heap). */
  constructor(
    private readonly bridge: Transport,
    private readonly keepCalls = true,
    private readonly timeCalls = false,
  ) {}

  /**
   * Calls named `name` after the first `passing` of them wait before they reach the bridge, until
   * `release()`: the suite acts while such calls are under way, whatever the machine's pace.
   */
  hold(name: string, passing: number): void {
    this.holds.set(name, passing);
  }

  /** Lets every held call go on, and holds nothing more. */
  release(): void {
    this.holds.clear();
    for (const go of this.held.splice(0)) go();
  }

  callsOf(name: string): BridgeCall[] {
    return this.calls.filter((c) => c.name === name);
  }

  async call(name: string, request: IpcRequest): Promise<IpcReply> {
    const args = request.kind === 'json' ? ((request.args ?? {}) as Record<string, unknown>) : { headers: request.headers };
    if (this.keepCalls) this.calls.push({ name, args: logged(args) });
    const answer = (value: unknown): IpcReply => ({ ok: true, kind: 'json', value });
    const passing = this.holds.get(name);
    if (passing !== undefined && this.callsOf(name).length > passing) await new Promise<void>((go) => this.held.push(go));
    switch (name) {
      case 'shell.dialog.open':
        return answer(this.dialogAnswers.shift() ?? null);
      case 'shell.notification.isPermissionGranted':
        return answer(true);
      case 'shell.notification.requestPermission':
        return answer('granted');
      case 'shell.notification.send':
        this.notifications.push({ title: String(args.title), body: String(args.body) });
        return answer(null);
      case 'shell.opener.openUrl':
        this.opened.push(String(args.url));
        return answer(null);
      case 'shell.opener.revealItemInDir':
        this.revealed.push(String(args.path));
        return answer(null);
      case 'shell.drag.startDrag':
        this.drags.push({ items: [...(args.items as string[])], icon: String(args.icon) });
        return answer(null);
      default:
        return this.timeCalls ? this.timed(name, request) : this.bridge.call(name, request);
    }
  }

  private async timed(name: string, request: IpcRequest): Promise<IpcReply> {
    const start = performance.now();
    try {
      return await this.bridge.call(name, request);
    } finally {
      this.timings.push({ name, start, end: performance.now() });
    }
  }
}

declare global {
  interface Window {
    __tessoraBridge?: DesktopStandIn;
  }
}

export function installTestBridge(): DesktopStandIn {
  const settings = JSON.parse(sessionStorage.getItem(SETTINGS_KEY) ?? 'null') as { base?: string; token?: string; keepCalls?: boolean; timeCalls?: boolean } | null;
  if (!settings?.base || !settings.token) throw new Error(`${SETTINGS_KEY} is not set in session storage`);
  const socketUrl = `${settings.base.replace(/\/+$/, '').replace(/^http/, 'ws')}/socket?token=${encodeURIComponent(settings.token)}`;
  let standIn: DesktopStandIn | undefined;
  const socket = new BridgeSocket(socketUrl, LARGE_BODY, (open) => {
    if (standIn) standIn.eventsOpen = open;
  });
  standIn = new DesktopStandIn(socket, settings.keepCalls ?? true, settings.timeCalls ?? false);
  setTransport(standIn);
  window.__tessoraBridge = standIn;
  return standIn;
}

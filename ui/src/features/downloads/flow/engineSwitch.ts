// A space switch restarts the engine; downloads started meanwhile wait until it is done.
let current: Promise<void> = Promise.resolve();

/** Marks a switch as under way; call the returned function when it has ended. */
export function beginEngineSwitch(): () => void {
  let end!: () => void;
  current = new Promise<void>((resolve) => {
    end = resolve;
  });
  return end;
}

export const engineSwitchDone = () => current;

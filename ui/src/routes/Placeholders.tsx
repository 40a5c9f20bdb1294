// Pages that later work fills in.
export {};

// Parsing of "tessora-sync" deep links.

export type DeepLink = { type: 'login'; code?: string } | { type: 'show' } | { type: 'devtools' };

/** Host compared in lower case; "login" carries the query "code" when present and not empty. */
export function parseDeepLink(address: string): DeepLink {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    console.error('Failed to parse deep link URL:');
    return { type: 'login' };
  }
  const host = url.hostname.toLowerCase();
  switch (host) {
    case 'login': {
      const code = url.searchParams.get('code');
      return code ? { type: 'login', code } : { type: 'login' };
    }
    case 'show':
      return { type: 'show' };
    case 'devtools':
      return { type: 'devtools' };
    default:
      console.log('Unknown deep link type: ' + host);
      return { type: 'login' };
  }
}

/** A one-time code as the web site issues it: URL-safe characters only, bounded length. */
export function isPlausibleSignInCode(code: string): boolean {
  return /^[A-Za-z0-9._~-]{1,512}$/.test(code);
}

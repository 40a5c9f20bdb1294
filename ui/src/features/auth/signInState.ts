// The state parameter of the browser sign-in: an unsecured compact JWT naming the return address.

export const SIGN_IN_RETURN_ADDRESS = 'tessora-sync://login';

function base64url(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** header {"alg":"none"} . payload {"returnTo":"tessora-sync://login"} . (empty signature) */
export function buildSignInState(): string {
  const header = JSON.stringify({ alg: 'none' });
  const payload = JSON.stringify({ returnTo: SIGN_IN_RETURN_ADDRESS });
  return `${base64url(header)}.${base64url(payload)}.`;
}

/** An error with a numeric code; 404 marks an inactive key. */
export class VpnError extends Error {
  readonly code: number

  constructor(message: string, code: number) {
    super(message)
    this.name = 'VpnError'
    this.code = code
  }
}

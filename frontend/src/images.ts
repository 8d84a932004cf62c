// The built-in images live in dist/imgs. Relative to the page, so the same
// build works from the host's scheme, from the serve-mode server and from a file.
export type ImageName =
  | 'blur-back.png'
  | 'incoming-back.png'
  | 'launch-button-active.svg'
  | 'launch-button.svg'
  | 'logo.svg'
  | 'main-back.png'
  | 'notify_error.png'
  | 'notify_success.png'
  | 'outcoming-back.png'
  | 'spinner.svg'

export function imgUrl(name: ImageName): string {
  return `imgs/${name}`
}

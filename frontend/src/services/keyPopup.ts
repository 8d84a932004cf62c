// The key popup's rules and the open flag of its success dialog, which the frame
// draws (KeySuccessPopup): the dialog outlives the popup and the view it is in.
import { ref } from 'vue'
import { GetClipboardText } from '../api'

export const keySuccessOpen = ref(false)

/** The popup's own check of a key; the profile code parses it properly on save. An empty field passes. */
export function passesKeyCheck(text: string): boolean {
  return text === '' || (text.startsWith('vless://') && text.includes('@') && text.includes('?'))
}

/** The clipboard's text through the host; a failed read empties the field. */
export async function pastedText(): Promise<string> {
  try {
    return (await GetClipboardText()) ?? ''
  } catch {
    return ''
  }
}

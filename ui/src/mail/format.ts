// Dates and byte sizes as the mail and task screens show them.

const KIB = 1024;
const MIB = 1024 * 1024;

/** "{n} B" under 1 KiB, whole KiB as " KB" under 1 MiB, else MiB with one decimal as " MB". */
export function formatSize(n: number): string {
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${Math.round(n / KIB)} KB`;
  return `${(n / MIB).toFixed(1)} MB`;
}

type DateForm = "time" | "dayMonth" | "dayMonthYear" | "full";

const FORMS: Record<DateForm, Intl.DateTimeFormatOptions> = {
  time: { hour: "2-digit", minute: "2-digit" },
  dayMonth: { day: "numeric", month: "short" },
  dayMonthYear: { day: "numeric", month: "short", year: "numeric" },
  full: { dateStyle: "full", timeStyle: "short" },
};

// A list of 500 rows formats 500 dates: building a formatter per call costs far more than the
// formatting itself, so each locale and form gets one.
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(form: DateForm, locale: string | undefined): Intl.DateTimeFormat {
  const key = `${form}|${locale ?? ""}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, FORMS[form]);
    formatters.set(key, f);
  }
  return f;
}

/**
 * Builds the list's formatters and formats once with each: the first use loads the locale's data,
 * which is better done while the page waits for the core than while it draws the first list.
 */
export function warmDateFormats(locale?: string): void {
  const d = new Date();
  for (const form of ["time", "dayMonth", "dayMonthYear"] as const) formatter(form, locale).format(d);
}

/**
 * A message date (seconds since the epoch) in the user's locale: the time for today, else day and
 * abbreviated month, with the year only when it is not the current one; no date gives "".
 */
export function formatMessageDate(seconds: number | null, now: Date = new Date(), locale?: string): string {
  if (seconds === null) return "";
  const d = new Date(seconds * 1000);
  const sameYear = d.getFullYear() === now.getFullYear();
  if (sameYear && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return formatter("time", locale).format(d);
  }
  return formatter(sameYear ? "dayMonth" : "dayMonthYear", locale).format(d);
}

/** The reader's date: full local date and time; none for a missing or zero date. */
export function formatFullDate(seconds: number | null, locale?: string): string {
  if (!seconds) return "";
  return formatter("full", locale).format(new Date(seconds * 1000));
}

# The message check of check_pages.sh:
#
#   perl check_messages.pl <source-dir> <page.1> ...
#
# Every message text of the code must be in the DIAGNOSTICS of the page of each program that
# prints it, and every message of those sections must be one that the code prints.
#
# The texts of the code: every string literal of the C++ sources under tilekit/, tilejoin/,
# tilejoin2/ and tilebatch/ that holds a letter and a space or a printf directive, adjacent
# literals joined and `"text" + expression + "text"` read as "text%stext", except the help texts
# (the arguments of CLI11's add_option, add_flag, add_subcommand, footer, description) and the
# texts of %skip below. A text that starts a line (%line_start) is a message; any other is a
# piece of one (a reason, a list item, a tail that is added to a line).
#
# On a page, a message is a term of the DIAGNOSTICS list or a line of a literal block of that
# section. It is what the code prints when it is a message of the code followed by nothing but
# pieces, placeholders and separators (;:,.() and spaces); the message and the pieces must match
# in full, each printf directive as a placeholder: one word in capitals and digits (FILE,
# REASON, N, SECONDS) and optionally one of the units that the code counts in (tilekit::counted:
# "N bytes", "MAPS maps failed"). A parser message of tilebatch's options may start with the
# option's name as CLI11 prints it ("--merge: "). A piece must be found somewhere in the section
# (in a term or the text under it), its literal words in order, a directive standing for
# anything there (the pages tell many pieces by example: "3 of 5 maps").
use strict;
use warnings;

my ($source_dir, @pages) = @ARGV;
die "usage: check_messages.pl <source-dir> <page.1> ...\n" unless defined $source_dir && @pages;

# The programs that print the texts of a source file: the first entry whose folder or file
# starts the file's path. tilebatch converts maps with tilejoin's and tilejoin2's code, whose
# messages its page lists by reference to tilejoin(1) and tilejoin2(1) (checked below).
my @printed_by = (
  ['tilekit/program/program.cpp' => [qw(tilejoin tilejoin2 tilebatch)]],
  ['tilekit/' => [qw(tilejoin tilejoin2)]],
  ['tilejoin/' => ['tilejoin']],
  ['tilejoin2/' => ['tilejoin2']],
  ['tilebatch/' => ['tilebatch']],
);
# Texts printed by other programs than their file's: tilejoin and tilejoin2 check that every
# merge index names a layer only when tilebatch asks them to (its -m).
my %printed_by_text = ('%s: Merge index %u names no layer' => ['tilebatch']);

# Texts whose arguments are fixed words, as printed: {program} is the page's program.
my %expanded = (
  '%s: Not enough memory' => {
    'tilekit/program/program.cpp' => ['{program}: Not enough memory'],
    'tilebatch/runner.cpp' => ['tilejoin: Not enough memory', 'tilejoin2: Not enough memory'],
  },
  'Could not %s %s (%s)' => {'tilekit/platform/output_file.cpp' => ['Could not open %s (%s)', 'Could not write %s (%s)']},
  '%s:' => {map { $_ => ['%llu maps failed:'] } 'tilebatch/console.cpp', 'tilebatch/summary.cpp'},  # "3 maps failed:"
  'tilebatch: %s of %u %s no report' =>
    {'tilebatch/summary.cpp' => ['tilebatch: %s of %u has no report', 'tilebatch: %s of %u have no report']},
);

# Texts of the sources that no message holds.
my %skip = map { $_ => 1 } (
  '%llu %s',                                    # tilekit::counted: "3 maps"
  '+%03d', '%05lld%s', '.tilejoin-%ld-%08x.tmp', # names of pictures, layer tables, temporary files
  '/proc/self/fd/%d',                           # a path
  '%016llx', '%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ',  # the report's digest and time
  '%.0f B', '%.1f %s', '%lld:%02lld:%02lld', '%lld:%02lld',  # sizes and times in the progress bar
  ' %llu/%llu maps%s, %s, %s, %s/s, %s left', ', %llu failed',  # the progress bar, told by example
  'run cancelled',                              # an exception that the programs catch
  '16-bit field outside the buffer', '32-bit field outside the buffer',  # caught by the readers
  'a picture committed before its space was reserved',  # a writer's mistake, not the input's
  'standard input', 'up to date', 'passed over', 'no partner files', 'picture fields',  # report fields
  '--files-from ', ', --files-from ',       # the arguments in "No ... map in ..."
  'tilebatch: converts whole data sets of tile maps to pictures, in parallel, as BMP or PNG',  # --help
  'tilebatch %s',                               # --version, and the version a report's plan has
);
# Files whose other texts are no messages nor pieces of one: the gallery's pages (HTML, their
# style and script) and the reasons of "no thumbnail: REASON", which the page tells by example.
my %messages_only = map { $_ => 1 } qw(tilebatch/gallery.cpp tilebatch/png/png_small.cpp tilebatch/png/png_small_none.cpp);
my %help_call = map { $_ => 1 } qw(add_option add_flag add_subcommand footer description static_assert);
# Texts of the help that are built apart from the calls above: its examples, the naming rules,
# and the line that follows every usage error (told in the page's text).
my $help_text = qr/^(?:Examples:\n|Naming \(tilejoin2?\): |%s\nRun with --help for more information\.)/;
my $line_start = qr/^(?:tilebatch: |tilejoin2? v|usage: |Could not |%s: |%s and %s: )/;

my $directive = qr/%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXfFeEgGcsp]/;

# --- The texts of the code ------------------------------------------------------------------

# The string literal chains of one C++ file: [call, text] each, call being the function whose
# parentheses hold the text ("" outside a call).
sub literals {
  my ($path) = @_;
  open my $in, '<', $path or die "$path: $!\n";
  local $/;
  my $src = <$in>;
  close $in;
  my @tok;
  my ($i, $n) = (0, length $src);
  while ($i < $n) {
    my $c = substr($src, $i, 1);
    my $two = substr($src, $i, 2);
    if ($two eq '//' || ($c eq '#' && substr($src, rindex($src, "\n", $i) + 1, $i - rindex($src, "\n", $i) - 1) =~ /^[ \t]*\z/)) {
      my $e = index($src, "\n", $i);
      $i = $e < 0 ? $n : $e;
    } elsif ($two eq '/*') {
      my $e = index($src, '*/', $i + 2);
      $i = $e < 0 ? $n : $e + 2;
    } elsif ($c eq '"' || $c eq "'") {
      my ($j, $text) = ($i + 1, '');
      while ($j < $n && substr($src, $j, 1) ne $c) {
        my $d = substr($src, $j, 1);
        if ($d eq '\\') {
          my $e = substr($src, $j + 1, 1);
          $text .= $e eq 'n' ? "\n" : $e eq 't' ? "\t" : $e =~ /["'\\]/ ? $e : "\\$e";
          $j += 2;
        } else {
          $text .= $d;
          $j++;
        }
      }
      push @tok, [$c eq '"' ? 'str' : 'chr', $text];
      $i = $j + 1;
    } elsif ($c =~ /[A-Za-z_]/) {
      pos($src) = $i;
      $src =~ /\G([A-Za-z_0-9]+)/g;
      my $word = $1;
      $i += length $word;
      # A wide literal (L"...") is a Windows path, never a message: its text is left out.
      if ($word =~ /^(?:L|u|U)$/ && substr($src, $i, 1) eq '"') {
        my $end = $i + 1;
        $end += substr($src, $end, 1) eq '\\' ? 2 : 1 while $end < $n && substr($src, $end, 1) ne '"';
        $i = $end + 1;
        push @tok, ['wide', ''];
        next;
      }
      push @tok, ['id', $word];
    } elsif ($c =~ /\s/) {
      $i++;
    } elsif (substr($src, $i, 2) =~ /^(::|\+=|==|!=|&&|\|\||->|<=|>=)$/) {
      push @tok, ['p', $1];
      $i += 2;
    } else {
      push @tok, ['p', $c];
      $i++;
    }
  }
  my (@calls, @used, @found);
  for (my $k = 0; $k < @tok; $k++) {
    my ($type, $value) = @{$tok[$k]};
    if ($type eq 'p' && $value =~ /^[({[]$/) {
      push @calls, $value eq '(' && $k > 0 && $tok[$k - 1][0] eq 'id' ? $tok[$k - 1][1] : '';
      next;
    }
    if ($type eq 'p' && $value =~ /^[)}\]]$/) {
      pop @calls;
      next;
    }
    next if $type ne 'str' || $used[$k];
    # A literal after "expression +" continues that expression's text.
    my $text = $k > 0 && $tok[$k - 1][0] eq 'p' && $tok[$k - 1][1] eq '+' ? "%s$value" : $value;
    my $m = $k + 1;
    while ($m < @tok) {
      if ($tok[$m][0] eq 'str') {
        $text .= $tok[$m][1];
        $used[$m++] = 1;
        next;
      }
      last unless $tok[$m][0] eq 'p' && $tok[$m][1] eq '+';
      $m++;
      next if $m < @tok && $tok[$m][0] eq 'str';
      # An operand that is no literal: up to the next + , ; ? : or closing bracket outside brackets.
      my $depth = 0;
      while ($m < @tok) {
        my ($t, $v) = @{$tok[$m]};
        if ($t eq 'p' && $v =~ /^[({[]$/) {
          $depth++;
        } elsif ($t eq 'p' && $v =~ /^[)}\]]$/) {
          last if $depth == 0;
          $depth--;
        } elsif ($depth == 0 && $t eq 'p' && $v =~ /^[+,;?:]$/) {
          last;
        }
        $used[$m] = 1 if $t eq 'str';
        $m++;
      }
      $text .= '%s';
    }
    push @found, [@calls ? $calls[-1] : '', $text];
  }
  return @found;
}

my @sources;
for my $folder (qw(tilekit tilejoin tilejoin2 tilebatch)) {
  my @stack = ("$source_dir/$folder");
  while (my $dir = pop @stack) {
    opendir my $dh, $dir or die "$dir: $!\n";
    for my $name (sort readdir $dh) {
      next if $name =~ /^\./;
      if (-d "$dir/$name") {
        push @stack, "$dir/$name";
      } elsif ($name =~ /\.(?:cpp|h)$/) {
        push @sources, "$dir/$name";
      }
    }
    closedir $dh;
  }
}
die "$source_dir: no sources under tilekit/, tilejoin/, tilejoin2/, tilebatch/\n" unless @sources;

my %units;      # the words that tilekit::counted counts in
my %texts;      # program => { text => [source files] }
my %kind;       # text => 'message' or 'piece'
for my $path (sort @sources) {
  (my $file = $path) =~ s/^\Q$source_dir\E\/+//;
  my ($programs) = map { $_->[1] } grep { index($file, $_->[0]) == 0 } @printed_by;
  for my $found (literals($path)) {
    my ($call, $text) = @$found;
    if ($call eq 'counted') {
      $units{$text} = 1;
      next;
    }
    next if $help_call{$call};
    next if $text =~ $help_text;
    $text =~ s/\n\z//;
    my $whole = $expanded{$text} && $expanded{$text}{$file};
    (my $words = $text) =~ s/$directive//g;
    next if !$whole && ($skip{$text} || $words !~ /[A-Za-z]/ || $text !~ / |$directive/);
    next if $messages_only{$file} && !$whole && $text !~ $line_start;
    my @printed = $whole ? @$whole : ($text);
    for my $program (@{$printed_by_text{$text} // $programs}) {
      for my $one (@printed) {
        (my $shown = $one) =~ s/\{program\}/$program/g;
        push @{$texts{$program}{$shown}}, $file;
        $kind{$shown} = $whole || $shown =~ $line_start ? 'message' : 'piece';
      }
    }
  }
}

# --- The pages -------------------------------------------------------------------------------

# Plain text of a line of roff as scdoc writes it.
sub plain {
  my ($line) = @_;
  $line =~ s/\\f[BIRP]//g;
  $line =~ s/\\&//g;
  $line =~ s/\\\(aq/'/g;
  $line =~ s/\\\(dq/"/g;
  $line =~ s/\\e/\\/g;
  $line =~ s/\\-/-/g;
  $line =~ s/\\\\/\\/g;
  return $line;
}

my $unit = join '|', map { quotemeta } sort { length $b <=> length $a } keys %units;
my $placeholder = qr/[A-Z][A-Z0-9_]*(?: (?:$unit))?/;
my $separator = qr/[\s;:,.()]/;

# A text of the code as a pattern: each directive anything (loose), or a placeholder (strict;
# with $pieces true, also a piece of a message that the code puts in its place: (?&piece), which
# the regular expression that uses the pattern defines).
sub pattern {
  my ($text, $loose, $pieces) = @_;
  my @parts = split /($directive)/, $text;
  my $re = '';
  for my $i (0 .. $#parts) {
    if ($i % 2) {
      $re .= $parts[$i] eq '%%' ? '%' : $loose ? '.*?' : $pieces ? "(?:(?&piece)|$placeholder)" : "(?:$placeholder)";
    } else {
      (my $literal = $parts[$i]) =~ s/%%/%/g;
      $re .= quotemeta $literal;
    }
  }
  return $re;
}

my $status = 0;
my %page_of;
for my $page (@pages) {
  (my $program = $page) =~ s{^.*/}{};
  $program =~ s/\.1$//;
  $page_of{$program} = $page;
}
for my $program (sort keys %page_of) {
  my $page = $page_of{$program};
  open my $in, '<', $page or die "$page: $!\n";
  my @lines = <$in>;
  close $in;
  chomp @lines;
  my ($in_section, $literal, @terms, @paragraphs) = (0, 0);
  my $paragraph = '';
  for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    if ($line =~ /^\.SH\s+"?([^"]*)"?/) {
      $in_section = $1 eq 'DIAGNOSTICS';
      next;
    }
    next unless $in_section;
    if ($line =~ /^\.(\w+)/) {
      $literal = 1 if $1 eq 'nf';
      $literal = 0 if $1 eq 'fi';
      push @paragraphs, $paragraph if $paragraph ne '';
      $paragraph = '';
      next;
    }
    my $text = plain($line);
    if ($literal) {
      push @terms, $text if $text =~ /\S/;
      push @paragraphs, $text;
    } elsif (($lines[$i + 1] // '') =~ /^\.RS\b/) {
      push @terms, $text;
      push @paragraphs, $text;
    } else {
      $paragraph .= ($paragraph eq '' ? '' : ' ') . $text;
    }
  }
  push @paragraphs, $paragraph if $paragraph ne '';
  unless (@terms) {
    print "$program.1: no messages in DIAGNOSTICS\n";
    $status = 1;
    next;
  }
  my $section = join "\n", @paragraphs;

  my $texts = $texts{$program} // {};
  my @all = sort { length $b <=> length $a } keys %$texts;
  my $pieces = join '|', map { pattern($_, 0) } grep { $kind{$_} eq 'piece' } @all;
  my $define = '(?(DEFINE)(?<piece>' . ($pieces eq '' ? '(?!)' : $pieces) . '))';
  my $any_text = join '|', map { pattern($_, 0, 1) } @all;
  my $tail = "(?:$any_text|$placeholder|$separator)*";

  my (@lacks, @extra, @templates);
  for my $text (sort keys %$texts) {
    my $files = join ', ', sort { $a cmp $b } keys %{{map { $_ => 1 } @{$texts->{$text}}}};
    if ($kind{$text} eq 'message') {
      my $re = pattern($text, 0, 1);
      $re = qr/^(?:$re)$tail$define$/;
      push @lacks, "$text    ($files)" unless grep { $_ =~ $re } @terms;
    } else {
      my $re = pattern($text, 1);
      $re = qr/$re/;
      push @lacks, "$text    ($files)" unless grep { $_ =~ $re } @paragraphs;
    }
  }
  my $option_prefix = $program eq 'tilebatch' ? '(?:--[a-z][a-z0-9-]*: )?' : '';
  my $term_re = qr/^$option_prefix(?:$any_text|$placeholder)$tail$define$/;
  my $any_re = qr/(?:$any_text)$define/;
  for my $term (@terms) {
    push @extra, $term unless $term =~ $term_re && $term =~ $any_re;
  }
  my %seen;
  for my $paragraph (@paragraphs) {
    while ($paragraph =~ /(\S*$directive\S*)/g) {
      push @templates, $1 unless $seen{$1}++;
    }
  }

  if (@lacks) {
    print "$program.1: DIAGNOSTICS lacks these messages of the code (then the files that print them):\n";
    print "  $_\n" for @lacks;
  }
  if (@extra) {
    print "$program.1: DIAGNOSTICS lists messages that the code does not print:\n";
    print "  $_\n" for @extra;
  }
  if (@templates) {
    print "$program.1: DIAGNOSTICS shows printf directives where a placeholder word belongs:\n";
    print "  $_\n" for @templates;
  }
  if ($program eq 'tilebatch') {
    for my $other (qw(tilejoin tilejoin2)) {
      next if $section =~ /\b\Q$other\E\(1\)/;
      print "tilebatch.1: DIAGNOSTICS does not refer to $other(1) for the refusals of maps\n";
      $status = 1;
    }
  }
  $status = 1 if @lacks || @extra || @templates;
}
for my $program (sort keys %texts) {
  next if $page_of{$program};
  print "no page given for $program, which prints messages\n";
  $status = 1;
}
exit $status;

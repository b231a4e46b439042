# bash completion for quorvane-cli
_quorvane_cli() {
    local cur prev words cword
    _init_completion || return
    local commands="status positions orders accounts probe-history order-history lookup locate buy sell short cancel close modify flatten quote fills agent"
    local i cmd="" sub=""
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
        -c | --config | -b | --broker) ((i++)) ;;
        -*) ;;
        *)
            if [[ -z $cmd ]]; then cmd=${words[i]}; elif [[ ($cmd == locate || $cmd == agent) && -z $sub ]]; then sub=${words[i]}; fi
            ;;
        esac
    done
    case "$prev" in
    -c | --config) _filedir toml; return ;;
    -b | --broker) COMPREPLY=($(compgen -W "dxtrade ibkr" -- "$cur")); return ;;
    -o | --output)
        if [[ $cmd == fills ]]; then COMPREPLY=($(compgen -W "table csv" -- "$cur")); else COMPREPLY=($(compgen -W "table csv json" -- "$cur")); fi
        return ;;
    --tif) COMPREPLY=($(compgen -W "day gtc ioc" -- "$cur")); return ;;
    --limit | --stop | --wait | --quantity | --symbol | --max-fee | --trail | --stop-loss | --take-profit) return ;;
    esac
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$commands -c --config -b --broker --json -q --quiet --no-agent -h --help -V --version" -- "$cur"))
        return
    fi
    case "$cmd" in
    order-history) COMPREPLY=($(compgen -W "-a --account -f --from -t --to -o --output --json -h --help" -- "$cur")) ;;
    fills) COMPREPLY=($(compgen -W "-f --from -t --to -o --output --json -h --help" -- "$cur")) ;;
    orders | positions) COMPREPLY=($(compgen -W "-l --long -h --help" -- "$cur")) ;;
    buy | sell)
        COMPREPLY=($(compgen -W "--limit --stop --trail --stop-loss --take-profit --tif --dry-run -y --yes --wait --force -h --help" -- "$cur")) ;;
    short)
        COMPREPLY=($(compgen -W "--limit --stop --stop-loss --take-profit --tif --dry-run -y --yes --wait --force -h --help" -- "$cur")) ;;
    cancel) COMPREPLY=($(compgen -W "--all --symbol --dry-run -y --yes --wait -h --help" -- "$cur")) ;;
    close) COMPREPLY=($(compgen -W "--quantity --half --trail --dry-run -y --yes --wait --force -h --help" -- "$cur")) ;;
    modify) COMPREPLY=($(compgen -W "--limit --stop --quantity --dry-run -y --yes --wait --force -h --help" -- "$cur")) ;;
    flatten) COMPREPLY=($(compgen -W "--dry-run -y --yes --wait --force -h --help" -- "$cur")) ;;
    quote) COMPREPLY=($(compgen -W "-w --watch -h --help" -- "$cur")) ;;
    locate)
        if [[ -z $sub ]]; then
            COMPREPLY=($(compgen -W "destinations list request accept decline -h --help" -- "$cur"))
        elif [[ $sub == request ]]; then
            COMPREPLY=($(compgen -W "-d --destination -h --help" -- "$cur"))
        elif [[ $sub == accept ]]; then
            COMPREPLY=($(compgen -W "--max-fee --dry-run -y --yes -h --help" -- "$cur"))
        elif [[ $sub == decline ]]; then
            COMPREPLY=($(compgen -W "--dry-run -y --yes -h --help" -- "$cur"))
        fi
        ;;
    agent) [[ -z $sub ]] && COMPREPLY=($(compgen -W "start stop status -h --help" -- "$cur")) ;;
    *) COMPREPLY=($(compgen -W "-h --help" -- "$cur")) ;;
    esac
}
complete -F _quorvane_cli quorvane-cli
